// Folding streamed fragments into whole contents: seven passes over the list, each for one
// kind with a merge rule of its own. Merged contents are new objects, so other holders of
// the fragments are not affected.
#include <unordered_map>

#include "agent/message/content.h"
#include "base/base64.h"

namespace agent::message {
namespace {

bool Unannotated(const ContentPtr& c) { return c && c->Header().Annotations.empty(); }

void RemoveEmpty(Contents& cs) { std::erase(cs, nullptr); }

// Merges each run of adjacent, unannotated contents of kind K. `next` (may be empty) decides
// whether an element continues the run; a run of one is merged only with `single`.
template <class K, class Next, class Merge>
void CoalesceRuns(Contents& cs, bool single, Next next, Merge merge) {
  for (size_t i = 0; i < cs.size();) {
    auto* first = dynamic_cast<K*>(cs[i].get());
    if (!first || !Unannotated(cs[i])) {
      ++i;
      continue;
    }
    size_t end = i + 1;
    while (end < cs.size()) {
      auto* k = dynamic_cast<K*>(cs[end].get());
      if (!k || !Unannotated(cs[end]) || !next(static_cast<const K&>(*cs[end - 1]), static_cast<const K&>(*k))) break;
      ++end;
    }
    if (end - i >= 2 || single) {
      std::vector<K*> run;
      for (size_t j = i; j < end; ++j) run.push_back(static_cast<K*>(cs[j].get()));
      ContentPtr merged = merge(run, cs[i]);
      cs[i] = std::move(merged);
      for (size_t j = i + 1; j < end; ++j) cs[j] = nullptr;
    }
    i = end;
  }
  RemoveEmpty(cs);
}

template <class K>
bool Always(const K&, const K&) {
  return true;
}

std::optional<Properties> CopyProps(const std::optional<Properties>& p) { return p; }

ContentPtr MergeText(const std::vector<TextContent*>& run, const ContentPtr&) {
  auto out = std::make_shared<TextContent>();
  size_t n = 0;
  for (auto* t : run) n += t->Text.size();
  out->Text.reserve(n);
  for (auto* t : run) out->Text += t->Text;
  out->Header().AdditionalProperties = CopyProps(run.front()->Header().AdditionalProperties);
  return out;
}

ContentPtr MergeReasoning(const std::vector<TextReasoningContent*>& run, const ContentPtr&) {
  auto out = std::make_shared<TextReasoningContent>();
  for (auto* t : run) out->Text += t->Text;
  out->Header().AdditionalProperties = CopyProps(run.front()->Header().AdditionalProperties);
  if (!run.back()->ProtectedData.empty()) out->ProtectedData = run.back()->ProtectedData;
  return out;
}

bool DataContinues(const DataContent& prev, const DataContent& next) {
  return prev.MediaType == next.MediaType && prev.HasTopLevelMediaType("text") && prev.Name == next.Name &&
         prev.Bytes().has_value() && next.Bytes().has_value();
}

ContentPtr MergeData(const std::vector<DataContent*>& run, const ContentPtr&) {
  std::string bytes;
  for (auto* d : run) bytes += d->Bytes().value_or("");
  auto out = std::make_shared<DataContent>();
  out->Name = run.front()->Name;
  out->MediaType = run.front()->MediaType;
  out->Data = corvanta::base64_encode(bytes);
  return out;
}

// Per call id, the last image result survives at the place of the first.
void CoalesceImageResults(Contents& cs) {
  std::unordered_map<std::string, size_t> first;
  for (size_t i = 0; i < cs.size(); ++i) {
    auto* r = dynamic_cast<ImageGenerationToolResultContent*>(cs[i].get());
    if (!r) continue;
    auto [it, inserted] = first.emplace(r->CallID, i);
    if (inserted) continue;
    cs[it->second] = std::move(cs[i]);
    cs[i] = nullptr;
  }
  RemoveEmpty(cs);
}

// Per call id, the queries of every web-search call gather in the first one's place.
void CoalesceWebSearchCalls(Contents& cs) {
  std::unordered_map<std::string, size_t> first;
  for (size_t i = 0; i < cs.size(); ++i) {
    auto* next = dynamic_cast<WebSearchToolCallContent*>(cs[i].get());
    if (!next) continue;
    auto [it, inserted] = first.emplace(next->CallID, i);
    if (inserted) continue;
    if (cs[it->second].get() != next) {
      auto* held = static_cast<WebSearchToolCallContent*>(cs[it->second].get());
      auto merged = std::make_shared<WebSearchToolCallContent>();
      merged->Header() = held->Header();
      if (!merged->Header().RawRepresentation.has_value())
        merged->Header().RawRepresentation = next->Header().RawRepresentation;
      if (!merged->Header().AdditionalProperties)
        merged->Header().AdditionalProperties = next->Header().AdditionalProperties;
      if (merged->Header().Annotations.empty()) merged->Header().Annotations = next->Header().Annotations;
      merged->CallID = held->CallID;
      merged->Queries = held->Queries;
      merged->Queries.insert(merged->Queries.end(), next->Queries.begin(), next->Queries.end());
      cs[it->second] = merged;
    }
    cs[i] = nullptr;
  }
  RemoveEmpty(cs);
}

// Code-interpreter calls or results with one call id merge, and their nested lists are
// coalesced as a whole; a lone one keeps its place and object.
template <class K, Contents K::*List>
void CoalesceCodeInterpreter(Contents& cs) {
  CoalesceRuns<K>(
      cs, true, [](const K& a, const K& b) { return a.CallID == b.CallID; },
      [](const std::vector<K*>& run, const ContentPtr& first) -> ContentPtr {
        if (run.size() == 1) {
          Coalesce(run.front()->*List);
          return first;
        }
        auto out = std::make_shared<K>();
        out->Header().AdditionalProperties = run.front()->Header().AdditionalProperties;
        out->CallID = run.front()->CallID;
        for (auto* k : run) (out.get()->*List).insert((out.get()->*List).end(), (k->*List).begin(), (k->*List).end());
        Coalesce(out.get()->*List);
        return out;
      });
}

}  // namespace

void Coalesce(Contents& cs) {
  CoalesceRuns<TextContent>(cs, false, Always<TextContent>, MergeText);
  CoalesceRuns<TextReasoningContent>(
      cs, false,
      [](const TextReasoningContent& prev, const TextReasoningContent&) { return prev.ProtectedData.empty(); },
      MergeReasoning);
  CoalesceImageResults(cs);
  CoalesceWebSearchCalls(cs);
  CoalesceRuns<DataContent>(cs, false, DataContinues, MergeData);
  CoalesceCodeInterpreter<CodeInterpreterToolCallContent, &CodeInterpreterToolCallContent::Inputs>(cs);
  CoalesceCodeInterpreter<CodeInterpreterToolResultContent, &CodeInterpreterToolResultContent::Outputs>(cs);
}

}  // namespace agent::message
