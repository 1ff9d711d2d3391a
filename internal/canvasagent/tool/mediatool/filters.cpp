// Filter graphs as libavfilter reads them: chains of filters with link labels, each filter's
// options as positional values or key=value pairs, two levels of quoting and escaping. The
// table below lists the filters of this ffmpeg whose options name files, plugins or sockets.
#include <map>
#include <vector>

#include "base/gofmt.h"
#include "internal/canvasagent/tool/mediatool/guard.h"

namespace corvanta::mediatool {

namespace detail {

// Reads one token up to an unescaped, unquoted character of `term` and removes it from `s`,
// leaving that terminator at the front for the caller to judge and drop. Backslash takes the next
// character literally; single quotes take everything up to the closing quote, backslashes
// included. With `term` ":", the text `a\:b :c` gives "a:b" and leaves ":c".
std::string Token(std::string_view& s, std::string_view term) {
  constexpr std::string_view kSpace = " \n\t\r";
  size_t p = 0;
  while (p < s.size() && kSpace.find(s[p]) != std::string_view::npos) ++p;
  std::string out;
  size_t end = 0;  // the length that trailing white space may not cut into
  while (p < s.size() && term.find(s[p]) == std::string_view::npos) {
    char c = s[p++];
    // A lone backslash at the very end has nothing to escape and is kept as an ordinary character
    // by the last branch.
    if (c == '\\' && p < s.size()) {
      out += s[p++];
      end = out.size();
    } else if (c == '\'') {
      while (p < s.size() && s[p] != '\'') out += s[p++];
      // An unclosed quote runs to the end of the text; `end` is not moved then, so its trailing
      // white space is still trimmed.
      if (p < s.size()) {
        ++p;
        end = out.size();
      }
    } else {
      out += c;
    }
  }
  while (out.size() > end && kSpace.find(out.back()) != std::string_view::npos) out.pop_back();
  s.remove_prefix(p);
  return out;
}

}  // namespace detail

namespace guard {

namespace {

using detail::Token;

// How one filter's options map to checks. An option named in `positional` but not in `keys` only
// holds its place in the count, so the order and completeness of `positional` up to the last file
// option decide which value gets checked.
struct FilterFiles {
  // The options a positional value fills, in order (aliases left out).
  std::vector<std::string_view> positional;
  std::map<std::string_view, Use> keys;
  // Later positionals could reach a file option: they are refused.
  bool closedPositional = false;
};

// Built once on first use and never changed after. Its keys are views of string literals, which
// outlive it; an entry made from a temporary string would dangle.
const std::map<std::string_view, FilterFiles>& table() {
  static const std::map<std::string_view, FilterFiles> t = [] {
    std::map<std::string_view, FilterFiles> m;
    // `format_opts` is refused from the command because checkFilter adds its own after the options
    // have been checked.
    FilterFiles movie{{"filename", "format_name", "stream_index", "seek_point", "streams", "loop", "discontinuity",
                       "dec_threads", "format_opts"},
                      {{"filename", Use::Demux},
                       {"format_name", Use::InputFormat},
                       {"f", Use::InputFormat},
                       {"format_opts", Use::Refused}}};
    m["movie"] = movie;
    m["amovie"] = movie;
    m["subtitles"] = {{"filename", "original_size", "fontsdir"},
                      {{"filename", Use::Demux}, {"f", Use::Demux}, {"fontsdir", Use::Font}}};
    m["ass"] = {{"filename", "original_size", "fontsdir"},
                {{"filename", Use::Read}, {"f", Use::Read}, {"fontsdir", Use::Font}}};
    m["drawtext"] = {{"fontfile", "text", "textfile"}, {{"fontfile", Use::Font}, {"textfile", Use::Read}}};
    // Both ways of giving commands are listed, so that an inline text and a file end in the same
    // checkCommands.
    FilterFiles cmd{
        {"commands", "filename"},
        {{"commands", Use::Commands}, {"c", Use::Commands}, {"filename", Use::CommandsFile}, {"f", Use::CommandsFile}}};
    m["sendcmd"] = cmd;
    m["asendcmd"] = cmd;
    m["lut3d"] = {{"file"}, {{"file", Use::Read}}};
    m["lut1d"] = {{"file"}, {{"file", Use::Read}}};
    m["removelogo"] = {{"filename"}, {{"filename", Use::Read}, {"f", Use::Read}}};
    m["curves"] = {{"preset", "master", "red", "green", "blue", "all", "psfile", "plot"},
                   {{"psfile", Use::Read}, {"plot", Use::Write}}};
    m["selectivecolor"] = {{"correction_method", "reds", "yellows", "greens", "cyans", "blues", "magentas", "whites",
                            "neutrals", "blacks", "psfile"},
                           {{"psfile", Use::Read}}};
    m["cover_rect"] = {{"cover"}, {{"cover", Use::Read}}};
    m["find_rect"] = {{"object"}, {{"object", Use::Read}}};
    for (const char* f : {"psnr", "ssim", "vmafmotion", "xpsnr"})
      m[f] = {{"stats_file"}, {{"stats_file", Use::Write}, {"f", Use::Write}}};
    m["deshake"] = {{"x", "y", "w", "h", "rx", "ry", "edge", "blocksize", "contrast", "search", "filename"},
                    {{"filename", Use::Write}}};
    m["vidstabdetect"] = {{"result"}, {{"result", Use::Write}}};
    m["vidstabtransform"] = {{"input"}, {{"input", Use::Read}}};
    FilterFiles meta{{"mode", "key", "value", "function", "expr", "file"}, {{"file", Use::Write}}};
    m["metadata"] = meta;
    m["ametadata"] = meta;
    m["firequalizer"] = {
        {"gain", "gain_entry", "delay", "accuracy", "wfunc", "fixed", "multi", "zero_phase", "scale", "dumpfile"},
        {{"dumpfile", Use::Write}}};
    m["signature"] = {{"detectmode", "nb_inputs", "filename"}, {{"filename", Use::Write}}};
    m["sofalizer"] = {{"sofa"}, {{"sofa", Use::Read}}};
    m["arnndn"] = {{"model"}, {{"model", Use::Read}, {"m", Use::Read}}};
    m["nnedi"] = {{"weights"}, {{"weights", Use::Read}}};
    m["dnn_processing"] = {{"dnn_backend", "model"}, {{"model", Use::Read}}};
    FilterFiles dnn{
        {"dnn_backend", "model", "input", "output", "backend_configs", "options", "async", "confidence", "labels"},
        {{"model", Use::Read}, {"labels", Use::Read}}};
    m["dnn_detect"] = dnn;
    m["dnn_classify"] = dnn;
    m["sr"] = {{"dnn_backend", "scale_factor", "model"}, {{"model", Use::Read}}};
    m["derain"] = {{"filter_type", "dnn_backend", "model"}, {{"model", Use::Read}}};
    m["openclsrc"] = {{"source"}, {{"source", Use::Read}}};
    m["program_opencl"] = {{"source"}, {{"source", Use::Read}}};
    m["xfade_opencl"] = {{"transition", "source"}, {{"source", Use::Read}}};
    m["frei0r"] = {{"filter_name"}, {{"filter_name", Use::Plugin}}};
    m["frei0r_src"] = {{"size", "framerate", "filter_name"}, {{"filter_name", Use::Plugin}}};
    m["ladspa"] = {{"file"}, {{"file", Use::Plugin}, {"f", Use::Plugin}}};
    m["asr"] = {
        {"rate", "hmm", "dict", "lm", "lmctl", "lmname", "logfn"},
        {{"hmm", Use::Read}, {"dict", Use::Read}, {"lm", Use::Read}, {"lmctl", Use::Read}, {"logfn", Use::Write}}};
    m["flite"] = {{"list_voices", "nb_samples", "text", "textfile"}, {{"textfile", Use::Read}}};
    m["cellauto"] = {{"filename"}, {{"filename", Use::Read}, {"f", Use::Read}}};
    m["life"] = {{"filename"}, {{"filename", Use::Read}, {"f", Use::Read}}};
    // With no positional names listed and the last field true, a value without a name is refused
    // before it can reach a file option uncounted.
    m["showcqt"] = {{}, {{"fontfile", Use::Font}, {"axisfile", Use::Read}}, true};
    m["paletteuse"] = {{"dither", "bayer_scale", "diff_mode", "new", "alpha_threshold", "use_alpha", "debug_kdtree"},
                       {{"debug_kdtree", Use::Write}}};
    m["fieldhint"] = {{"hint", "mode"}, {{"hint", Use::Read}}};
    m["libplacebo"] = {{}, {{"custom_shader_path", Use::Read}}, true};
    // checkFilter refuses these two by name before it looks at the table, so the entries matter to
    // checkCommands, where `bind_address` or `b` sent as a command meets Use::Refused.
    FilterFiles zmq{{"bind_address"}, {{"bind_address", Use::Refused}, {"b", Use::Refused}}};
    m["zmq"] = zmq;
    m["azmq"] = zmq;
    return m;
  }();
  return t;
}

// Escapes a value so that ffmpeg's tokenizer gives it back unchanged with `term` special.
std::string escape(std::string_view v, std::string_view term) {
  std::string out;
  for (char c : v) {
    if (c == '\\' || c == '\'' || term.find(c) != std::string_view::npos || c == ' ' || c == '\n' || c == '\t' ||
        c == '\r')
      out += '\\';
    out += c;
  }
  return out;
}

// Declared ahead because the checks are mutually recursive: checkValue calls checkCommands, which
// calls checkValue directly and through checkFilter.
std::string checkCommands(std::string_view text, const Scope& scope);

// Checks one value of a filter option; a commands file is replaced by its checked text.
std::string checkValue(std::string_view filter, std::string_view key, Use use, std::string& value, std::string& key_out,
                       const Scope& scope) {
  switch (use) {
    case Use::Refused:
      return sprintf("滤镜 %s 的选项 %s 不允许使用", filter, key);
    case Use::InputFormat:
    case Use::OutputFormat:
      return CheckFormat(value, use);
    case Use::Plugin:
      // A slash or ".." anywhere refuses the name, even where it would not lead out of the plugin
      // folder.
      if (value.find('/') != std::string::npos || value.find("..") != std::string::npos)
        return sprintf("滤镜 %s 只能按名称使用系统已安装的插件，不能指定路径 %s", filter, value);
      return {};
    case Use::Commands:
      return checkCommands(value, scope);
    case Use::CommandsFile: {
      std::string text;
      // The text is read once, and that same copy is both checked and handed on.
      if (auto r = ReadText(value, scope, &text); !r.empty()) return sprintf("滤镜 %s 的命令文件：%s", filter, r);
      if (auto r = checkCommands(text, scope); !r.empty()) return r;
      // Passed inline: the file could change after this check while the command runs.
      value = std::move(text);
      // The value is now the commands themselves, so it has to go under the option that takes
      // text. The changed key is also how checkFilter learns that the options must be rebuilt.
      key_out = "commands";
      return {};
    }
    default:
      if (auto r = CheckFile(value, use, scope); !r.empty()) return sprintf("滤镜 %s 的 %s：%s", filter, key, r);
      return {};
  }
}

struct Pair {
  std::string key;  // empty for a positional value
  std::string value;
};

// Splits a filter's option text as libavfilter does: positional values first, then
// key=value pairs, separated by ':'.
std::vector<Pair> splitOptions(std::string_view args) {
  // Every round consumes a value or its ':', so the loop ends. "a::b" gives three values, the
  // middle one empty but still filling a positional slot; a ':' at the very end adds none.
  std::vector<Pair> out;
  while (!args.empty()) {
    Pair p;
    size_t b = 0;
    while (b < args.size() && (args[b] == ' ' || args[b] == '\t' || args[b] == '\n' || args[b] == '\r')) ++b;
    size_t k = b;
    while (k < args.size() && (std::isalnum(static_cast<unsigned char>(args[k])) || args[k] == '-' || args[k] == '_' ||
                               args[k] == '/' || args[k] == '.'))
      ++k;
    size_t e = k;
    while (e < args.size() && (args[e] == ' ' || args[e] == '\t' || args[e] == '\n' || args[e] == '\r')) ++e;
    std::string_view rest = args;
    // Only a run of key characters followed by '=', with white space allowed between, counts as a
    // name. "a+b=c" stops at '+', so the whole text is one positional value.
    if (k > b && e < args.size() && args[e] == '=') {
      p.key = std::string(args.substr(b, k - b));
      rest = args.substr(e + 1);
    }
    // This removes the second level of quoting, so the stored value is plain text and must go
    // through escape before it is put back into an option string.
    p.value = Token(rest, ":");
    args = rest;
    if (!args.empty()) args.remove_prefix(1);  // the ':'
    out.push_back(std::move(p));
  }
  return out;
}

// The refusal for one filter, or empty; `args` is rewritten when a value was inlined.
std::string checkFilter(std::string_view name_at, std::string& args, bool* changed, const Scope& scope) {
  // An instance name is cut off: "drawtext@title" is checked as "drawtext".
  std::string name(name_at.substr(0, name_at.find('@')));
  // These filters take commands from a network socket.
  if (name == "zmq" || name == "azmq") return sprintf("滤镜 %s 会监听网络端口，不允许使用", name);
  auto it = table().find(name);
  if (it == table().end()) return {};
  const FilterFiles& f = it->second;
  auto pairs = splitOptions(args);
  // Counts the unnamed values to find the option each one fills. For drawtext, "/a.ttf:hi:/b.txt"
  // gives `fontfile`, then `text`, which has no check, then `textfile`.
  size_t pos = 0;
  bool keyed = false;
  for (auto& p : pairs) {
    std::string key = p.key;
    if (key.empty() && !keyed) {
      if (pos >= f.positional.size()) {
        if (f.closedPositional) return sprintf("滤镜 %s 的这个选项请写成 名称=值 的形式", name);
        ++pos;
        continue;
      }
      key = std::string(f.positional[pos++]);
    } else {
      keyed = true;
    }
    auto k = f.keys.find(key);
    if (k == f.keys.end()) continue;
    std::string out_key = key;
    if (auto r = checkValue(name, key, k->second, p.value, out_key, scope); !r.empty()) return r;
    if (out_key != key) {
      p.key = out_key;
      *changed = true;
    }
  }
  // A movie source opens its file with a demuxer of its own: confined as the command's
  // inputs are (the model cannot set these options itself).
  if ((name == "movie" || name == "amovie") && !scope.FormatWhitelist.empty()) {
    // Added after the loop, so the table's refusal of `format_opts` does not hit it. Its inner ':'
    // is escaped in the rebuild below and therefore stays inside this one option.
    pairs.push_back({"format_opts", "format_whitelist=" + scope.FormatWhitelist + ":protocol_whitelist=file"});
    *changed = true;
  }
  // Callers must pass `changed` as false for each filter; `args` keeps its original spelling
  // unless something was really replaced.
  if (*changed) {
    std::string rebuilt;
    for (const auto& p : pairs) {
      if (!rebuilt.empty()) rebuilt += ':';
      if (!p.key.empty()) rebuilt += p.key + "=";
      rebuilt += escape(p.value, ":");
    }
    args = rebuilt;
  }
  return {};
}

// Filter commands: "INTERVAL [FLAGS] TARGET COMMAND ARG, ...; ...". A command that sets an
// option by name, or re-initialises a filter with an option text, may name files too.
std::string checkCommands(std::string_view text, const Scope& scope) {
  constexpr std::string_view kDelims = " \f\t\n\r,;";
  // Loops because a comment may be followed by blanks or another comment. The newline that ends a
  // comment is left for the next round to skip.
  auto skip = [&] {
    for (;;) {
      while (!text.empty() && std::string_view(" \f\t\n\r").find(text.front()) != std::string_view::npos)
        text.remove_prefix(1);
      if (!text.empty() && text.front() == '#') {
        size_t nl = text.find('\n');
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl);
        continue;
      }
      return;
    }
  };
  // The outer loop takes one interval each round, the inner one the commands that share it: ','
  // stays in the interval, ';' starts the next.
  while (true) {
    skip();
    if (text.empty()) return {};
    Token(text, kDelims);  // the interval
    while (true) {
      skip();
      // Flags such as "[enter]" only say when a command is sent, so they are skipped unread.
      if (!text.empty() && text.front() == '[') {
        size_t close = text.find(']');
        text.remove_prefix(close == std::string_view::npos ? text.size() : close + 1);
      }
      // Token stops at ',' or ';' without taking it, so a command with no argument leaves `arg`
      // empty rather than reading into the next command.
      std::string target = Token(text, kDelims);
      std::string command = Token(text, kDelims);
      std::string arg = Token(text, kDelims);
      std::string filter = target.substr(0, target.find('@'));
      if (command == "reinit") {
        // An option text with keys only, as the filter's own option setter reads it.
        std::string opts = arg;
        bool changed = false;
        std::string keyed;
        for (const auto& p : splitOptions(opts)) {
          if (p.key.empty()) return sprintf("滤镜命令 reinit 的选项请写成 名称=值 的形式：%s", arg);
          keyed += (keyed.empty() ? "" : ":") + p.key + "=" + escape(p.value, ":");
        }
        // A target that is no table name, such as an instance label, is checked against the
        // options of drawtext.
        if (auto r = checkFilter(table().contains(filter) ? filter : "drawtext", keyed, &changed, scope); !r.empty())
          return r;
        // The rebuilt text in `keyed` is dropped here and the command would run as written, so
        // anything that needed rewriting has to be refused.
        if (changed) return "滤镜命令里不能引用命令文件";
      } else {
        for (const auto& [name, f] : table()) {
          auto k = f.keys.find(command);
          // A target found in the table is checked against its own entry only. Any other target,
          // "all" for instance, may reach several filters, so every entry that knows the option
          // must accept the value.
          if (k == f.keys.end() || (filter != name && table().contains(filter))) continue;
          // Commands nested in commands are refused outright; checkValue's replacement of a file
          // by its text would be lost in the local copies.
          Use use = k->second == Use::Commands || k->second == Use::CommandsFile ? Use::Refused : k->second;
          std::string value = arg, key = command;
          if (auto r = checkValue(name, command, use, value, key, scope); !r.empty()) return r;
        }
      }
      skip();
      if (text.empty()) return {};
      char c = text.front();
      text.remove_prefix(1);
      if (c == ';') break;
      if (c != ',') return {};
    }
  }
}

}  // namespace

// Walks the graph filter by filter, stopping at the first refusal. `out` collects the original
// text as written, except for the options checkFilter rewrote, and becomes `rewritten` only if
// there was such a change.
Graph CheckGraph(std::string_view graph, const Scope& scope) {
  Graph g;
  std::string out;
  bool changed = false;
  std::string_view t = graph;
  // Gives the text between an earlier position and the current one; both must be views that end
  // where `graph` ends, or the length is wrong.
  auto consumed = [&](std::string_view from) { return from.substr(0, from.size() - t.size()); };
  auto spaces = [&] {
    while (!t.empty() && std::string_view(" \n\t\r").find(t.front()) != std::string_view::npos) t.remove_prefix(1);
  };
  auto labels = [&] {
    for (;;) {
      spaces();
      if (t.empty() || t.front() != '[') return;
      t.remove_prefix(1);
      Token(t, "]");
      if (!t.empty()) t.remove_prefix(1);
    }
  };
  // A leading "sws_flags=...;" sets scaler flags for the graph.
  {
    std::string_view from = t;
    spaces();
    if (t.starts_with("sws_flags=")) {
      size_t semi = t.find(';');
      t.remove_prefix(semi == std::string_view::npos ? t.size() : semi + 1);
      out.append(consumed(from));
    } else {
      // White space skipped while looking for the prefix is given back, so that the main loop
      // copies it.
      t = from;
    }
  }
  while (!t.empty()) {
    // Compared at the end of the round, so that a round which consumes nothing ends the loop
    // instead of repeating it forever.
    const size_t before = t.size();
    std::string_view from = t;
    labels();
    std::string name = Token(t, "=,;[");
    out.append(consumed(from));
    std::string args;
    bool here = false;
    std::string_view argsFrom = t;
    if (!t.empty() && t.front() == '=') {
      t.remove_prefix(1);
      out += '=';
      argsFrom = t;
      // Removes the first level of quoting; splitOptions removes the second. `text=a\\:b` in the
      // graph becomes `text=a\:b` here and the value "a:b" there.
      args = Token(t, "[],;");
    }
    // Called even when the filter has no options, so a bare "zmq" is refused by its name.
    if (auto r = checkFilter(name, args, &here, scope); !r.empty()) {
      g.refusal = r;
      return g;
    }
    if (here) {
      // Restores the graph level on top of the option level from checkFilter: a value "a:b" was
      // rebuilt as `a\:b` and is written here as `a\\:b`.
      out += escape(args, "[],;");
      changed = true;
    } else {
      out.append(consumed(argsFrom));
    }
    from = t;
    labels();
    spaces();
    if (!t.empty() && (t.front() == ',' || t.front() == ';')) t.remove_prefix(1);
    out.append(consumed(from));
    if (t.size() == before) break;  // libavfilter refuses the rest
  }
  // Whatever was left when the loop broke off is kept, so a rewritten graph loses none of its
  // text.
  out.append(t);
  if (changed) g.rewritten = std::move(out);
  return g;
}

}  // namespace guard

}  // namespace corvanta::mediatool
