/*
 * Turns a narration request into an audio file in the cache folder and returns its path.
 * synthesize hashes the request to a file name and returns a usable file at once; otherwise one
 * caller per name leads the fetch and the others wait for its outcome. The fetch asks the backend,
 * then decodes inline audio or downloads a URL, repeating failed attempts within one time budget.
 * Both routes fill a temporary file and rename it, so a partly written file never appears under
 * the final name. Callers share the table of running calls under one mutex, which is free during
 * the fetch.
 */
#include "internal/clip/tts.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "base/base64.h"
#include "base/filepath.h"
#include "base/gofmt.h"
#include "base/random.h"
#include "internal/apiclient/client.h"
#include "internal/clip/errors.h"
#include "internal/config/config.h"
#include "platform/http/http.h"

namespace corvanta::clip {

namespace {

constexpr auto kBudget = std::chrono::seconds(300);
constexpr int kMaxAttempts = 5;

// Both the cache key and the backend request go through this, so types 0, 1 and 3 give the same
// file name and the same request.
int wireVoiceType(int t) { return t == 2 ? 2 : 1; }

// A temporary file in the cache folder that is removed on every way out unless renamed.
class tempFile {
 public:
  // O_EXCL refuses a name that exists, so up to eight random names are tried. After the last
  // failure fd stays -1 and openErr keeps the reason.
  explicit tempFile(const std::string& dir) {
    for (int i = 0; i < 8 && fd < 0; ++i) {
      path = filepath::join({dir, "tts-" + random_hex(8) + ".tmp"});
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    }
    if (fd < 0) openErr = errno;
  }
  // After a rename the old name no longer exists, so this unlink finds nothing and the renamed
  // file stays.
  ~tempFile() {
    close();
    if (!path.empty()) ::unlink(path.c_str());
  }
  bool ok() const { return fd >= 0; }
  // fd is cleared before the result is checked, so the destructor never closes the same descriptor
  // twice, even after a failed close.
  Result<void> close() {
    if (fd < 0) return {};
    int r = ::close(fd);
    fd = -1;
    if (r != 0) return fail(sprintf("close %s: %s", path, std::strerror(errno)));
    return {};
  }
  Result<void> renameTo(const std::string& target) {
    if (::rename(path.c_str(), target.c_str()) != 0) return fail(sprintf("rename %s: %s", path, std::strerror(errno)));
    return {};
  }
  int fd = -1;
  int openErr = 0;
  std::string path;
};

// An answer from the backend itself or a missing login is final; other failures, such as a broken
// download, may be tried again. The checks have to see through the wrapping added by
// synthesizeOnce.
bool retryableTTS(const Error& err) {
  return err.as<apiclient::APIError>() == nullptr && !err.is(apiclient::ErrUnauthorized());
}

class apiTTS : public ttsClient {
 public:
  explicit apiTTS(std::shared_ptr<apiclient::Client> c) : c(std::move(c)) {}
  Result<apiclient::TTSRealtimeResult> SynthesizeRealtime(const apiclient::TTSRealtimeRequest& req) override {
    return c->SynthesizeRealtime(req);
  }

 private:
  std::shared_ptr<apiclient::Client> c;
};

}  // namespace

std::string cacheKey(const ttsRequest& r) {
  // Text "hi" with type 0, voice 7 and speed 1 gives "hi|1|7|1.00". Speeds that round to the same
  // two decimals share a file, and the billing task is left out, so a preview and a billed request
  // share one too.
  std::string in = sprintf("%s|%d|%d|%.2f", r.text, wireVoiceType(r.voiceType), r.voiceID, r.speed);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
  static const char* hex = "0123456789abcdef";
  std::string out;
  // The first 16 digest bytes become 32 digits, high half first: byte 0xa3 adds "a3".
  for (int i = 0; i < 16; ++i) out += hex[digest[i] >> 4], out += hex[digest[i] & 15];
  return out;
}

bool usable(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && st.st_size > 0;
}

ttsSynth::ttsSynth(std::shared_ptr<ttsClient> client, std::string cacheDir)
    : client(std::move(client)),
      cacheDir(std::move(cacheDir)),
      httpClient(std::make_unique<http::Client>(http::ClientOptions{.timeout = kBudget})) {}

ttsSynth::~ttsSynth() = default;

Result<std::string> ttsSynth::synthesize(const Context& ctx, const ttsRequest& req) {
  if (req.text.empty()) return fail(errorf("%w: 文本为空", errTTSFailed()));
  std::string key = cacheKey(req);
  std::string path = filepath::join({cacheDir, key + ".mp3"});
  // A second round happens only after a leader was aborted; the waiter then finds the file or may
  // become the leader itself.
  while (!usable(path)) {
    std::shared_ptr<call> c;
    bool leader = false;
    {
      std::lock_guard lk(mu);
      auto it = inflight.find(key);
      if (it != inflight.end()) {
        c = it->second;
      } else {
        // A call for the same text may have put the file in place and ended since the check
        // above: it renames the file before it leaves the table.
        if (usable(path)) return path;
        c = std::make_shared<call>();
        inflight[key] = c;
        leader = true;
      }
    }
    // The lock is already released here, so fetches for other keys can run side by side.
    if (leader) return lead(ctx, key, c, req, path);
    {
      std::unique_lock lk(mu);
      // A waiter whose own context ends leaves alone; the fetch goes on for the leader and the
      // others.
      if (!ctx.wait(lk, doneCv, [&] { return c->done; })) return fail(*ctx.err());
    }
    if (!c->err) return c->path;
    // An abort says only that the leader's context ended, so this caller tries again. Any other
    // error is shared by all who waited.
    if (!c->err->is(errTTSAborted())) return fail(*c->err);
  }
  return path;
}

Result<std::string> ttsSynth::lead(const Context& ctx, const std::string& key, const std::shared_ptr<call>& c,
                                   const ttsRequest& req, const std::string& path) {
  // Waiters wake only after the entry is gone, so one that loops never finds a stale call.
  auto finish = [&] {
    // The path or error must be set before this runs, because waiters read it without the lock
    // once done is true.
    std::lock_guard lk(mu);
    inflight.erase(key);
    c->done = true;
    doneCv.notify_all();
  };
  Result<std::string> r = fail("");
  try {
    r = fetch(ctx, req, path);
  } catch (...) {
    // Waiters get an ordinary error while the leader's caller gets the exception. Without finish()
    // the entry would stay and later callers would wait until their contexts ended.
    c->err = errorf("%w: 合成异常", errTTSFailed());
    finish();
    throw;
  }
  // Checked before the result, so a cancelled leader returns its context error even if the file
  // was saved. Waiters then loop and find that file.
  if (ctx.done()) {
    c->err = errTTSAborted();
    finish();
    return fail(*ctx.err());
  }
  if (r)
    c->path = *r;
  else
    c->err = r.error();
  finish();
  return r;
}

Result<std::string> ttsSynth::fetch(const Context& ctx, const ttsRequest& req, const std::string& path) {
  if (auto r = filepath::mkdir_all(cacheDir, 0755); !r) return fail(errorf("创建语音缓存目录失败: %w", r.error()));
  auto budget = with_timeout(ctx, kBudget);
  struct cancelOnExit {
    std::function<void()> f;
    ~cancelOnExit() { f(); }
  } guard{budget.cancel};
  // Kept across attempts, so a failed download is repeated with the same URL and no new synthesis
  // is requested.
  std::optional<apiclient::TTSRealtimeResult> result;
  for (int attempt = 1;; ++attempt) {
    Result<std::string> r = fail("");
    if (!result) {
      // This call takes no context, so the budget is looked at only after it returns.
      auto s = synthesizeOnce(req);
      if (s) {
        // Inline audio wins over a URL, and a failure to decode or save it is returned without
        // another attempt.
        if (!s->audio_base64.empty()) return saveBase64(s->audio_base64, path);
        result = *s;
      } else {
        r = fail(s.error());
      }
    }
    if (result) r = download(budget.ctx, result->audio_url, path);
    if (r) return r;
    // The caller's own cancellation also lands here as a timeout; lead() then replaces it with the
    // context's error.
    if (budget.ctx.done()) return fail(errorf("%w: %v", errTTSTimeout(), *budget.ctx.err()));
    if (attempt >= kMaxAttempts || !retryableTTS(r.error())) return r;
    // By default the four waits between five attempts are 1, 2, 3 and 4 seconds, 10 in all.
    auto wait = retryDelay ? retryDelay(attempt) : std::chrono::milliseconds(attempt * 1000);
    if (!budget.ctx.sleep_for(wait)) return fail(errorf("%w: %v", errTTSTimeout(), *budget.ctx.err()));
  }
}

Result<apiclient::TTSRealtimeResult> ttsSynth::synthesizeOnce(const ttsRequest& req) {
  apiclient::TTSRealtimeRequest q;
  q.voice_id = req.voiceID;
  q.voice_type = wireVoiceType(req.voiceType);
  q.text = req.text;
  q.rate = req.speed;
  q.biz_task_id = req.billingTaskID;
  auto r = client->SynthesizeRealtime(q);
  if (!r) return fail(errorf("%w: %w", errTTSFailed(), r.error()));
  if (r->audio_url.empty() && r->audio_base64.empty()) return fail(errorf("%w: 上游未返回音频数据", errTTSFailed()));
  return r;
}

Result<std::string> ttsSynth::saveBase64(const std::string& b64, const std::string& path) {
  auto bytes = base64_decode(b64);
  if (!bytes) return fail(errorf("%w: base64 解码失败: %v", errTTSFailed(), bytes.error()));
  // An empty file would be rejected by usable(), so it is refused here and never gets the final
  // name.
  if (bytes->empty()) return fail(errorf("%w: 上游音频为空", errTTSFailed()));
  // The temporary file lies in the cache folder itself, so the rename stays within one folder and
  // replaces the target in one step.
  tempFile tmp(cacheDir);
  if (!tmp.ok()) return fail(errorf("创建临时文件失败: %v", std::strerror(tmp.openErr)));
  if (auto w = filepath::write_all(tmp.fd, *bytes, tmp.path); !w)
    return fail(errorf("写入语音文件失败: %w", w.error()));
  if (auto c = tmp.close(); !c) return fail(errorf("写入语音文件失败: %w", c.error()));
  if (auto m = tmp.renameTo(path); !m) return fail(errorf("落盘语音文件失败: %w", m.error()));
  return path;
}

Result<std::string> ttsSynth::download(const Context& budget, const std::string& url, const std::string& path) {
  // Only web addresses are fetched: a backend answer must not make us read local files.
  if (!(url.starts_with("http://") || url.starts_with("https://")))
    return fail(errorf("创建下载请求失败: %s", "不支持的音频地址"));
  if (auto bad = http::check_url(url)) return fail(errorf("创建下载请求失败: %w", *bad));
  tempFile tmp(cacheDir);
  int64_t copied = 0;
  // Keeps a local disk error apart, so it is not reported below as a failed download.
  std::optional<Error> writeErr;
  http::Request rq;
  rq.url = url;
  rq.ctx = budget;
  auto resp = httpClient->Stream(
      rq,
      [](const http::Response& head) -> Result<void> {
        // The status is checked on the response head, so an error page's body is not stored as
        // audio.
        if (head.status < 200 || head.status > 299) return fail(sprintf("下载语音失败: HTTP %d", head.status));
        return {};
      },
      [&](std::string_view piece) -> Result<void> {
        if (!tmp.ok()) {
          writeErr = errorf("创建临时文件失败: %v", std::strerror(tmp.openErr));
          return fail(*writeErr);
        }
        if (auto w = filepath::write_all(tmp.fd, piece, tmp.path); !w) {
          writeErr = errorf("写入语音文件失败: %w", w.error());
          return fail(*writeErr);
        }
        copied += static_cast<int64_t>(piece.size());
        return {};
      });
  if (writeErr) return fail(*writeErr);
  if (!resp) {
    // A status error already carries this prefix; wrapping it again would repeat the text before
    // the code.
    if (resp.error().message().starts_with("下载语音失败: HTTP ")) return fail(resp.error());
    return fail(errorf("下载语音失败: %w", resp.error()));
  }
  // A body without any piece never reaches the check in the callback, so a failed open is caught
  // here.
  if (!tmp.ok()) return fail(errorf("创建临时文件失败: %v", std::strerror(tmp.openErr)));
  if (auto c = tmp.close(); !c) return fail(errorf("写入语音文件失败: %w", c.error()));
  if (copied == 0) return fail(errorf("%w: 上游音频为空", errTTSFailed()));
  if (auto m = tmp.renameTo(path); !m) return fail(errorf("落盘语音文件失败: %w", m.error()));
  return path;
}

std::shared_ptr<ttsClient> apiTTSClient(std::shared_ptr<apiclient::Client> client) {
  return std::make_shared<apiTTS>(std::move(client));
}

std::shared_ptr<ttsSynth> newTTSSynth(std::shared_ptr<apiclient::Client> client) {
  auto cfg = config::Get();
  // The folder is read once, so a later configuration change does not move this synthesiser's
  // cache.
  return std::make_shared<ttsSynth>(apiTTSClient(std::move(client)), cfg->Storage.TTSCacheDir);
}

}  // namespace corvanta::clip
