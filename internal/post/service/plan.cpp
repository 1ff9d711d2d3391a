/*
 * Turns the post configuration into a plan by resolving the template first, then the subtitles,
 * then the mask, and only afterwards working out whether a browser is needed and whether anything
 * is left to draw. A failed registry lookup or cue build ends planning with an error, while milder
 * problems collect in Warnings and travel with the plan. buildModuleResults later reads the
 * finished plan alone to fill the success report.
 */
#include "internal/post/service/plan.h"

#include "base/ascii.h"
#include "base/gofmt.h"
#include "base/strings.h"
#include "internal/post/template/descriptor.h"

namespace corvanta::post {

namespace {

void append(std::vector<std::string>& to, const std::vector<std::string>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

}  // namespace

// Motion can be set yet hold no cues, so its presence alone does not count as work. Params,
// Modules and Warnings have no say here.
bool Plan::Empty() const { return !NeedSubtitle && Regions.empty() && !Template && (!Motion || Motion->Cues.empty()); }

Result<MotionBuilt> buildMotionPlan(const Context& ctx, const json::Value& styleMap,
                                    const clipmanifest::Manifest& manifest, const subtitle::FetchFunc& fetch,
                                    motionpreset::Registry& presets) {
  subtitle::ManifestProvider provider{&manifest, subtitle::ParseStyle(styleMap), fetch};
  auto built = provider.Build(ctx);
  if (!built) return fail(errorf("构建动效字幕失败: %w", built.error()));
  MotionBuilt out;
  out.Plan.Cues = subtitle::BuildMotionCues(built->Cues);
  std::string id;
  // A style that is not an object, a presetId that is missing or not a string, and one made only
  // of blanks all leave id empty, which selects the default preset. A failed lookup is an error
  // and does not fall back.
  if (const json::Value* v = styleMap.is_object() ? styleMap.find("presetId") : nullptr; v && v->is_string())
    id = std::string(ascii::trim(v->as_string(), " \t\r\n"));
  if (id.empty()) id = motionpreset::kDefaultPresetID;
  auto preset = presets.Get(id);
  if (!preset) return fail(errorf("动效字幕预设不可用：%w", preset.error()));
  out.Plan.Preset = *preset;
  auto settings = motionstyle::Parse(styleMap, (*preset)->Defaults.value_or(std::map<std::string, json::Value>{}));
  out.Plan.Style = std::move(settings.Style);
  out.Plan.Params = std::move(settings.Params);
  out.Plan.FontPath = std::move(settings.FontPath);
  out.Warnings = std::move(built->Warnings);
  return out;
}

Result<Plan> buildPlan(const Context& ctx, const clipmanifest::Manifest& manifest, const subtitle::FetchFunc& fetch,
                       tpl::Registry& templates, motionpreset::Registry& presets, const postconfig::PostConfig& cfg) {
  Plan plan;
  // An enabled template with a blank id counts as no template and leaves no warning.
  if (std::string id = std::string(ascii::trim(cfg.Template.ID, " \t\r\n")); cfg.Template.Enabled && !id.empty()) {
    auto d = templates.Get(id);
    if (!d) return fail(errorf("模板不可用：%w", d.error()));
    tpl::Params given;
    if (cfg.Template.Params && cfg.Template.Params->is_object())
      for (const auto& m : cfg.Template.Params->as_object()) given[m.key] = m.value;
    // Parameters that are absent or not a JSON object leave given empty, so the merge has only the
    // template's side to work from.
    auto merged = tpl::MergeParams(d->get(), &given);
    plan.Template = *d;
    plan.Params = std::move(merged.values);
    append(plan.Warnings, merged.warnings);
    plan.Modules.push_back("template:" + (*d)->ID);
  }

  const json::Value styleMap = cfg.Subtitle.Style.value_or(json::Value());
  if (cfg.Subtitle.Mode == "burn") {
    plan.Style = subtitle::ParseStyle(styleMap);
    // An invisible style skips the provider altogether, so no speech is fetched and NeedSubtitle
    // stays false.
    if (plan.Style.Visible()) {
      subtitle::ManifestProvider provider{&manifest, plan.Style, fetch};
      auto built = provider.Build(ctx);
      if (!built) return fail(errorf("构建字幕失败: %w", built.error()));
      plan.Cues = std::move(built->Cues);
      append(plan.Warnings, built->Warnings);
      plan.NeedSubtitle = !plan.Cues.empty();
      if (plan.Cues.empty()) plan.Warnings.push_back("没有可用的字幕内容");
    }
  } else if (cfg.Subtitle.Mode == "motion") {
    auto motion = buildMotionPlan(ctx, styleMap, manifest, fetch, presets);
    if (!motion) return fail(motion.error());
    append(plan.Warnings, motion->Warnings);
    // The cues are tested before the move below empties motion->Plan. Motion is stored even
    // without cues, which is why later checks look at its cues too.
    if (!motion->Plan.Cues.empty())
      plan.Modules.push_back("subtitle:motion");
    else
      plan.Warnings.push_back("没有可用的字幕内容");
    plan.Motion = std::move(motion->Plan);
  }

  if (cfg.Mask.Enabled) {
    plan.Regions = processors::ParseRegions(cfg.Mask.Regions);
    if (plan.Regions.empty()) plan.Warnings.push_back("遮挡已启用但未设置区域，已忽略");
  }
  // Mode holds a single value, so burned and animated subtitles never appear together in Modules.
  if (plan.NeedSubtitle) plan.Modules.push_back("subtitle:burn");
  if (!plan.Regions.empty()) plan.Modules.push_back("mask");
  plan.NeedBrowser = plan.Template || (plan.Motion && !plan.Motion->Cues.empty());

  // Warnings explain why nothing is left: with only the mask enabled and no regions parsed, the
  // error carries the ignored-mask warning as its reason.
  if (plan.Empty()) {
    if (!plan.Warnings.empty()) return fail("没有可执行的后期处理：" + strings::join(plan.Warnings, "；"));
    return fail("没有可执行的后期处理：请启用字幕、遮挡或模板");
  }
  return plan;
}

apiclient::Object buildModuleResults(const Plan& plan) {
  apiclient::Object out;
  if (plan.NeedSubtitle)
    out["subtitle"] =
        json::Value::object({{"status", "ok"}, {"mode", "burn"}, {"cues", static_cast<int64_t>(plan.Cues.size())}});
  // Shares the "subtitle" key with the burned case; buildPlan fills at most one of the two.
  if (plan.Motion && !plan.Motion->Cues.empty())
    out["subtitle"] = json::Value::object({{"status", "ok"},
                                           {"mode", "motion"},
                                           {"preset", plan.Motion->Preset ? plan.Motion->Preset->ID : ""},
                                           {"cues", static_cast<int64_t>(plan.Motion->Cues.size())}});
  if (plan.Template)
    out["template"] = json::Value::object(
        {{"status", "ok"},
         {"id", plan.Template->ID},
         {"canvas", json::Value::array({plan.Template->Canvas.Width, plan.Template->Canvas.Height})}});
  if (!plan.Regions.empty())
    out["mask"] = json::Value::object({{"status", "ok"}, {"regions", static_cast<int64_t>(plan.Regions.size())}});
  if (!plan.Warnings.empty()) {
    json::Value list = json::Value::array();
    for (const auto& w : plan.Warnings) list.push_back(w);
    out["warnings"] = list;
  }
  return out;
}

}  // namespace corvanta::post
