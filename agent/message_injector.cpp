/*
 * Feeds messages queued in a session into model calls. Inject appends to the stored list, and run
 * returns a stream that first adds the queue to the caller's messages, then calls the model in a
 * loop until a pass asks for a tool or finds the queue empty. When streaming, updates are passed
 * on as they come; otherwise they are gathered and only the last pass's answer is sent, with the
 * usage of all passes.
 */
#include "agent/message_injector.h"

#include "agent/option.h"
#include "base/utf8.h"

namespace agent {

Result<std::string> MarshalState(const pendingInjectedMessagesState& s) {
  corvanta::json::Writer w;
  w.begin_object();
  w.key("Messages");
  // An empty list is written as null, which UnmarshalState skips, so it reads back as empty.
  if (s.Messages_.empty())
    w.null();
  else
    message::WriteMessages(w, s.Messages_);
  w.end_object();
  if (w.error()) return corvanta::fail(*w.error());
  return w.take();
}

Result<void> UnmarshalState(std::string_view raw, pendingInjectedMessagesState& s) {
  auto v = corvanta::json::parse(raw);
  if (!v) return corvanta::fail(v.error());
  if (!v->is_object()) return corvanta::fail(Error("pending injected messages: not an object"));
  for (const auto& m : v->as_object()) {
    if (!corvanta::utf8::equal_fold(m.key, "Messages") || m.value.is_null()) continue;
    // The value is turned back into text because ReadMessages parses text.
    auto text = corvanta::json::marshal(m.value);
    if (!text) return corvanta::fail(text.error());
    if (auto r = message::ReadMessages(*text, s.Messages_); !r) return r;
  }
  return {};
}

bool containsActionableFunctionCall(const message::Contents& contents) {
  for (const auto& c : contents)
    if (auto* f = dynamic_cast<message::FunctionCallContent*>(c.get()); f && !f->InformationalOnly) return true;
  return false;
}

Result<void> MessageInjector::Inject(const Session& session, const Messages& messages) {
  // Reading, appending and storing happen under one lock; otherwise a drain in between could have
  // its messages stored again.
  std::lock_guard lock(mu_);
  pendingInjectedMessagesState st;
  auto got = session.Get(kPendingInjectedMessagesKey, &st);
  if (!got) return corvanta::fail(got.error());
  st.Messages_.insert(st.Messages_.end(), messages.begin(), messages.end());
  session.Set(kPendingInjectedMessagesKey, std::move(st));
  return {};
}

Result<Messages> MessageInjector::drain(const Session& session) {
  std::lock_guard lock(mu_);
  pendingInjectedMessagesState st;
  auto got = session.Get(kPendingInjectedMessagesKey, &st);
  if (!got) return corvanta::fail(got.error());
  session.Set(kPendingInjectedMessagesKey, pendingInjectedMessagesState{});
  return std::move(st.Messages_);
}

Result<Messages> MessageInjector::drainInto(const Session& session, const Messages& messages) {
  auto pending = drain(session);
  if (!pending) return corvanta::fail(pending.error());
  if (pending->empty()) return messages;
  Messages out;
  out.reserve(messages.size() + pending->size());
  out.insert(out.end(), messages.begin(), messages.end());
  out.insert(out.end(), std::make_move_iterator(pending->begin()), std::make_move_iterator(pending->end()));
  return out;
}

MiddlewarePtr MessageInjector::RunStep() {
  return std::make_shared<MiddlewareFunc>(
      [self = shared_from_this()](const RunFunc& next, const Context& ctx, const Messages& m, const Options& o) {
        return self->run(next, ctx, m, o);
      });
}

ResponseStream MessageInjector::run(const RunFunc& next, const Context& ctx, const Messages& messages,
                                    const Options& opts) {
  // The stream may be read after run has returned, so it owns copies of the arguments and keeps
  // the injector alive.
  return [self = shared_from_this(), next, ctx, messages, opts](const Yield& yield) {
    auto [session, hasSession] = GetOption<Session>(opts, WithSession);
    if (!hasSession || !session) {
      yield(nullptr, Error("agent: message injection requires a session"));
      return;
    }
    auto first = self->drainInto(session, messages);
    if (!first) {
      yield(nullptr, first.error());
      return;
    }
    Messages pass = std::move(*first);
    Options cur = opts;
    const bool streaming = GetOption<bool>(opts, Stream).first;
    const bool structured = GetOption<std::any>(opts, WithStructuredOutput).second;
    message::UsageDetails usage;
    bool usageSeen = false, resetPending = false;
    Response resp;
    for (;;) {
      // Starts afresh on each pass, so without streaming the text of earlier passes is not
      // delivered.
      resp = Response();
      std::optional<std::string> conv;
      bool actionable = false, ended = false, any = false;
      next(ctx, pass, cur)([&](const ResponseUpdatePtr& u, const std::optional<Error>& e) {
        if (u) {
          if (u->ConversationID) conv = u->ConversationID;
          if (containsActionableFunctionCall(u->Contents)) actionable = true;
        }
        if (streaming) {
          ResponseUpdatePtr out = u;
          if (resetPending && u) {
            // The flag goes on a copy, as the model's side may still hold the original update.
            out = std::make_shared<ResponseUpdate>(*u);
            out->resetStructuredOutput = true;
            resetPending = false;
          }
          if (u) any = true;
          // An error is passed on first and then ends the stream, as does a reader that wants no
          // more.
          if (!yield(out, e) || e) {
            ended = true;
            return false;
          }
          return true;
        }
        if (e) {
          yield(nullptr, e);
          ended = true;
          return false;
        }
        resp.Update(u);
        return true;
      });
      if (ended) return;
      (void)any;
      // The pass sent no update that could carry the reset, so a bare one does.
      if (resetPending) {
        auto bare = std::make_shared<ResponseUpdate>();
        bare->resetStructuredOutput = true;
        resetPending = false;
        if (!yield(bare, std::nullopt)) return;
      }
      Messages pending;
      // After a tool request the queue is left alone, and the next run's drainInto picks it up.
      if (!actionable) {
        auto d = self->drain(session);
        if (!d) {
          yield(nullptr, d.error());
          return;
        }
        pending = std::move(*d);
      }
      if (actionable || pending.empty()) break;
      // resp is about to be cleared, so its usage is saved first.
      if (!streaming) {
        resp.Contents([&](const message::ContentPtr& c) {
          if (auto* uc = dynamic_cast<message::UsageContent*>(c.get())) {
            usage.Add(uc->Details);
            usageSeen = true;
          }
          return true;
        });
      }
      // If the pass named no conversation, the ID becomes empty instead of keeping an older one.
      std::string next_id = conv.value_or("");
      if (GetOption<std::string>(cur, WithServiceID).first != next_id) cur = Append(cur, {WithServiceID(next_id)});
      resetPending = streaming && structured;
      pass = std::move(pending);
    }
    if (streaming) return;
    if (usageSeen) {
      // The last pass may have produced no message, yet the usage needs one to sit in.
      if (resp.Messages.empty()) resp.Messages.push_back(message::New(message::RoleAssistant));
      auto uc = std::make_shared<message::UsageContent>();
      uc->Details = usage;
      resp.Messages.back()->Contents.push_back(uc);
    }
    resp.Coalesce();
    for (const auto& u : resp.ToUpdates())
      if (!yield(u, std::nullopt)) return;
  };
}

}  // namespace agent
