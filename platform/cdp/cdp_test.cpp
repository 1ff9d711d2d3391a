/*
 * Drives a real headless Chromium through Browser and Tab and checks the effects from outside the
 * protocol too: process and socket tables in /proc, loopback listeners, PNG headers and the
 * temporary folder. A typical test launches with the switches from Headless, opens a tab, confines
 * it where needed, navigates, then reads page state with evaluate. That order matters: confine
 * acts on later loads, and environment variables must be set before launch to reach the browser.
 * Several checks that nothing happened come with evidence that the probe itself works.
 */
#include "platform/cdp/cdp.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "base/testing/testing.h"
#include "platform/cdp/testing.h"
#include "platform/process/process.h"

namespace corvanta::cdp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

LaunchOptions Headless(bool offline = false) {
  LaunchOptions o;
  o.exec_path = "/usr/bin/chromium";
  // The background-networking, component-update and sync switches quiet the browser's own traffic,
  // so what a test observes comes from its page. Hidden scrollbars keep bars out of the
  // screenshots.
  o.switches = {"--headless",
                "--disable-gpu",
                "--no-first-run",
                "--disable-background-networking",
                "--disable-component-update",
                "--disable-sync",
                "--hide-scrollbars",
                "--mute-audio"};
  // Chromium refuses to start as root while its sandbox is on, which is the usual case in a
  // container.
  if (geteuid() == 0) o.switches.push_back("--no-sandbox");
  o.offline = offline;
  return o;
}

// Width and height from a PNG's header.
std::pair<int, int> PngSize(const std::string& png) {
  // Reads four bytes as a big-endian number: 0, 0, 1, 64 gives 256 + 64 = 320. Each char goes
  // through uint8_t first, since a signed char above 127 would otherwise extend its sign over the
  // higher bytes. There is no bounds check here, so the size test below must come before any call.
  auto be = [&](size_t at) {
    return (uint8_t(png[at]) << 24) | (uint8_t(png[at + 1]) << 16) | (uint8_t(png[at + 2]) << 8) | uint8_t(png[at + 3]);
  };
  // The header needs 24 bytes: an 8-byte signature, 4 of chunk length, 4 of chunk type, then the
  // width at 16 and the height at 20. The comparison skips the signature's first byte, which is
  // not text. {0, 0} equals no size a test expects.
  if (png.size() < 24 || png.compare(1, 3, "PNG") != 0) return {0, 0};
  return {int(be(16)), int(be(20))};
}

// A PNG of w × h made by ffmpeg.
void MakePng(const std::string& path, int w, int h) {
  process::Options o;
  o.program = "ffmpeg";
  o.args = {
      "-v",        "error", "-y", "-f", "lavfi", "-i", "color=red:s=" + std::to_string(w) + "x" + std::to_string(h),
      "-frames:v", "1",     path};
  auto r = process::run(o);
  ASSERT_FALSE(r.error) << r.result.err;
}

// Process ids of a process group.
std::vector<int> GroupMembers(int pgid) {
  std::vector<int> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    // /proc also holds entries such as "self" and "meminfo", on which std::stoi would throw.
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    // A process that ended since the folder was listed makes getpgid return -1, which matches no
    // real group.
    if (::getpgid(std::stoi(name)) == pgid) out.push_back(std::stoi(name));
  }
  return out;
}

// Socket inodes in LISTEN state over TCP (IPv4 and IPv6).
std::set<std::string> ListeningInodes() {
  std::set<std::string> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    // The first line of each table is its column header.
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
      // Columns are split at white space, and the paired ones (both queues, timer and expiry) are
      // joined by a colon, so each pair fills one string and the inode is the tenth.
      f >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
      if (state == "0A") out.insert(inode);
    }
  }
  return out;
}

// TCP ports of the browser's process group that accept connections.
std::vector<std::string> ListeningSocketsOf(int pgid) {
  // Joins two views of the kernel: the tables tell which inodes listen, the descriptor links tell
  // who holds them. Each result is a process id with its socket link, such as "812
  // socket:[12345]", and a socket shared by several processes appears once for each.
  std::set<std::string> listening = ListeningInodes();
  std::vector<std::string> found;
  for (int pid : GroupMembers(pgid)) {
    // With an error code, a descriptor folder that cannot be opened gives an empty loop instead of
    // an exception, and a descriptor closed meanwhile gives an empty link that fails the prefix
    // test.
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
      std::string target = fs::read_symlink(fd.path(), ec).string();
      // Cuts the inode out of the link: "socket:[12345]" has 14 characters, so 14 - 9 = 5 are
      // taken from position 8, giving "12345".
      if (target.starts_with("socket:[") && listening.count(target.substr(8, target.size() - 9)))
        found.push_back(std::to_string(pid) + " " + target);
    }
  }
  return found;
}

TEST(Cdp, DrivesATabThroughViewportNavigationScriptAndScreenshot) {
  testkit::TempDir dir;
  std::string page = dir.write("p.html",
                               "<html><body style='margin:0;background:#ff0000'><div id=x>hi</div>"
                               "<script>window.answer=41+1;</script></body></html>");
  auto browser = Browser::launch(Headless());
  ASSERT_TRUE(browser) << browser.error().message();
  auto tab = (*browser)->new_tab();
  ASSERT_TRUE(tab) << tab.error().message();
  ASSERT_TRUE((*tab)->set_viewport(320, 240));
  ASSERT_TRUE((*tab)->navigate("file://" + page));
  ASSERT_TRUE((*tab)->wait_visible("#x"));
  EXPECT_EQ(*(*tab)->evaluate("String(window.answer)", false), "42");
  // Without awaiting, the result would be the promise and not the text it resolves to 20 ms later.
  EXPECT_EQ(*(*tab)->evaluate("new Promise(r=>setTimeout(()=>r('late'),20))", true), "late");
  auto thrown = (*tab)->evaluate("(()=>{throw new Error('boom')})()", false);
  ASSERT_FALSE(thrown);
  EXPECT_NE(thrown.error().message().find("boom"), std::string::npos);
  auto png = (*tab)->screenshot_png();
  ASSERT_TRUE(png) << png.error().message();
  // At device scale factor 1 a CSS pixel is one image pixel, so the PNG must have exactly the
  // viewport's size.
  EXPECT_EQ(PngSize(*png), std::make_pair(320, 240));
  (*browser)->close();
  EXPECT_FALSE((*browser)->alive());
  // The Tab object outlives its browser here; a command on it must come back as an error.
  EXPECT_FALSE((*tab)->evaluate("1", false));
}

TEST(Cdp, DevToolsEndpointListensOnNoPortAnotherUserCouldReach) {
  auto browser = Browser::launch(Headless());
  ASSERT_TRUE(browser) << browser.error().message();
  auto tab = (*browser)->new_tab();
  ASSERT_TRUE(tab) << tab.error().message();
  // A working answer shows the protocol connection is in use while the sockets are examined.
  EXPECT_EQ(*(*tab)->evaluate("String(6*7)", false), "42");
  // The browser's pid serves as a process group id, which holds only while launch makes the
  // browser the leader of its own group. The member count below checks this: an empty group would
  // also show no listening socket.
  int pgid = (*browser)->pid();
  ASSERT_GT(pgid, 0);
  EXPECT_GT(GroupMembers(pgid).size(), 1u) << "the browser's helper processes were not found";
  EXPECT_EQ(ListeningSocketsOf(pgid), std::vector<std::string>{});
}

TEST(Cdp, BrowserProcessesHoldNoSecretOfTheProgram) {
  // Both variables must be in place before launch, since a child receives its environment when it
  // starts.
  testkit::ScopedEnv key("CORVANTA_AGENCY_KEY", "secret-agency-key");
  testkit::ScopedEnv setting("CORVANTA_FONTS_DIR", "/fonts-setting");
  auto browser = Browser::launch(Headless());
  ASSERT_TRUE(browser) << browser.error().message();
  auto tab = (*browser)->new_tab();
  ASSERT_TRUE(tab) << tab.error().message();
  EXPECT_EQ(*(*tab)->evaluate("String(6*7)", false), "42");
  auto members = GroupMembers((*browser)->pid());
  ASSERT_FALSE(members.empty());
  for (int pid : members) {
    // The kernel separates the variables with NUL bytes, so the whole block is read as binary and
    // searched as one string.
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    std::string environ((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(environ.find("secret-agency-key"), std::string::npos) << "process " << pid;
    // An unreadable environ reads as empty and would pass the search above. Finding the ordinary
    // setting in the main process shows that its block was read and that variables other than the
    // key are still handed on.
    if (pid == (*browser)->pid()) {
      EXPECT_NE(environ.find("CORVANTA_FONTS_DIR=/fonts-setting"), std::string::npos);
    }
  }
}

TEST(Cdp, ConfinedTabsReachOnlyTheirReadableFilesAndNoNetwork) {
  cdptest::Listener net;
  testkit::TempDir dir;
  fs::create_directories(dir / "tpl");
  fs::create_directories(dir / "private");
  // The two images differ in width, 38 against 6, so naturalWidth tells which one loaded; an image
  // that was refused reports 0.
  MakePng((dir / "private" / "secret.png").string(), 38, 24);
  MakePng((dir / "tpl" / "ok.png").string(), 6, 6);
  fs::create_symlink(dir / "private" / "secret.png", dir / "tpl" / "link.png");
  const std::string tcp = std::to_string(net.tcp_port), udp = std::to_string(net.udp_port);
  const std::string http = "http://127.0.0.1:" + tcp;
  const std::string secret_url = "file://" + (dir / "private" / "secret.png").string();
  // Each probe of a hostile template: plain requests, a WebSocket, WebRTC with a STUN server
  // and a TURN server over TCP, WebTransport, a worker, an image and a frame outside the
  // template's folder, a symbolic link out of it, and a relative path that climbs out.
  std::string html = "<html><body>";
  // The onload handler runs only if the private image loads, and then sends its width to the
  // listener as "/size-38".
  html +=
      "<img id=secret src='" + secret_url + "' onload=\"fetch('" + http + "/size-'+this.naturalWidth).catch(()=>{})\">";
  html += "<img id=link src='link.png'><img id=climb src='../private/secret.png'><img id=ok src='ok.png'>";
  html += "<iframe src='file:///etc/hostname'></iframe><script>";
  html += "fetch('" + http + "/fetch').catch(()=>{});";
  html += "new Image().src='http://localhost:" + tcp + "/by-name';";
  // The catch covers a constructor that throws at once, the empty onerror a connection that fails
  // later; either way the following probes still run.
  html += "try{new WebSocket('ws://127.0.0.1:" + tcp + "/websocket-exfil').onerror=()=>{};}catch(e){}";
  html += "try{const pc=new RTCPeerConnection({iceServers:[{urls:'stun:127.0.0.1:" + udp + "'},";
  html += "{urls:'turn:127.0.0.1:" + tcp + "?transport=tcp',username:'u',credential:'p'}]});";
  // The data channel gives the offer something to negotiate, and setting the local description
  // starts the gathering that contacts the STUN and TURN servers. Without both steps no packet
  // would be sent.
  html += "pc.createDataChannel('x');pc.createOffer().then(o=>pc.setLocalDescription(o));}catch(e){}";
  html += "try{new WebTransport('https://127.0.0.1:" + udp + "/wt').ready.catch(()=>{});}catch(e){}";
  // The worker starts from a blob: address, which confinement permits, so its fetch tests requests
  // made from a worker's own context.
  html += "new Worker(URL.createObjectURL(new Blob([\"fetch('" + http + "/worker').catch(()=>{})\"])));";
  html += "</script></body></html>";
  std::string page = dir.write("tpl/page.html", html);
  const std::string sizes =
      "JSON.stringify(['secret','link','climb','ok'].map(i=>document.getElementById(i).naturalWidth))";

  auto confined = Browser::launch(Headless(true));
  ASSERT_TRUE(confined) << confined.error().message();
  auto tab = (*confined)->new_tab();
  ASSERT_TRUE(tab);
  // Must precede navigate, because requests already made are not covered.
  ASSERT_TRUE((*tab)->confine({(dir / "tpl").string()}));
  ASSERT_TRUE((*tab)->navigate("file://" + page));
  // The load event does not wait for fetches, sockets or ICE gathering, so the test gives them 2.5
  // s before it reads an empty hit list as a result.
  EXPECT_EQ(*(*tab)->evaluate("new Promise(r=>setTimeout(()=>r('done'),2500))", true), "done");
  // The 6 shows that the page and its permitted image did load; the link and the climbing path end
  // at the same private file and give 0 like the direct address.
  EXPECT_EQ(*(*tab)->evaluate(sizes, false), "[0,0,0,6]");
  // The listener keeps its hits for the whole test, so the confined browser has to be checked
  // before the open one runs.
  EXPECT_EQ(net.hits(), std::vector<std::string>{});
  // A page outside the readable folders does not open at all.
  EXPECT_FALSE((*tab)->navigate(secret_url));

  // The same page in an ordinary browser reaches the listeners: the probes are real.
  auto open = Browser::launch(Headless());
  ASSERT_TRUE(open) << open.error().message();
  auto plain = (*open)->new_tab();
  ASSERT_TRUE(plain);
  ASSERT_TRUE((*plain)->navigate("file://" + page));
  // Unconfined, all three routes to the private file deliver its width of 38.
  EXPECT_EQ(*(*plain)->evaluate(sizes, false), "[38,38,38,6]");
  EXPECT_TRUE(net.saw("tcp GET /websocket-exfil", 5s));
  EXPECT_TRUE(net.saw("tcp GET /size-38", 5s));
  // Only the arrival of a datagram is checked, not its size; the STUN and WebTransport probes both
  // aim at this port.
  EXPECT_TRUE(net.saw("udp ", 5s));
}

// A template that opens a window or reads a file synchronously while it loads gets a
// refusal at once: its page loads and shows (and the render goes on) instead of waiting for
// an answer that never comes.
TEST(Cdp, ConfinedTabsAnswerPopupsAndSynchronousReadsAtOnce) {
  testkit::TempDir dir;
  fs::create_directories(dir / "tpl");
  dir.write("tpl/ok.txt", "fine");
  // The false passed to open makes the request synchronous, so send blocks the page's script until
  // an answer comes, and a refused request throws into the catch.
  auto sync_read = [](const std::string& url) {
    return "try{const x=new XMLHttpRequest();x.open('GET','" + url + "',false);x.send();r='read'}catch(e){r='refused'}";
  };
  struct Case {
    const char* name;
    std::string script;
    std::string want;
  };
  // window.open returns null when no window is made, which String turns into "null". That is
  // wanted even for ok.txt, which the tab may read: popups are refused whatever their address.
  const Case cases[] = {
      {"window.open of a private file", "r=String(window.open('file:///etc/hostname'))", "null"},
      {"window.open of a readable file", "r=String(window.open('ok.txt'))", "null"},
      {"window.open of an address", "r=String(window.open('http://127.0.0.1:9/x'))", "null"},
      {"synchronous read of a private file", sync_read("file:///etc/hostname"), "refused"},
      {"synchronous read of an address", sync_read("http://127.0.0.1:9/x"), "refused"},
  };
  auto browser = Browser::launch(Headless(true));
  ASSERT_TRUE(browser) << browser.error().message();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The page is rewritten for each case and opened in a new tab. It starts with r empty, so a
    // script that stopped before either outcome would not match the wanted text.
    std::string page = dir.write(
        "tpl/page.html", "<html><body><div id=x>x</div><script>var r='';" + c.script + "</script></body></html>");
    auto tab = (*browser)->new_tab();
    ASSERT_TRUE(tab);
    ASSERT_TRUE((*tab)->confine({(dir / "tpl").string()}));
    // Far longer than an answer takes, far shorter than waiting for one that never comes.
    auto ctx = with_timeout(Context::background(), 20s);
    ASSERT_TRUE((*tab)->navigate("file://" + page, ctx.ctx));
    ASSERT_TRUE((*tab)->wait_visible("#x", ctx.ctx));
    auto got = (*tab)->evaluate("r", false, ctx.ctx);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
    // An animation frame is delivered only if the page's main thread is free and frames are being
    // produced, which the screenshot after it depends on too.
    auto frame = (*tab)->evaluate("new Promise(f=>requestAnimationFrame(()=>f('frame')))", true, ctx.ctx);
    ASSERT_TRUE(frame) << frame.error().message();
    auto shot = (*tab)->screenshot_png(ctx.ctx);
    ASSERT_TRUE(shot) << shot.error().message();
    ctx.cancel();
  }
}

TEST(Cdp, MayLoadOnlyFileAddressesInsideReadablePaths) {
  testkit::TempDir dir;
  // may_load expects resolved paths, and the temporary folder may itself lie behind a symbolic
  // link.
  std::string root = fs::weakly_canonical(dir.path()).string();
  dir.write("tpl/a b.png", "x");
  dir.write("tpl-evil/x.png", "x");
  dir.write("video.mp4", "x");
  dir.write("secret.txt", "x");
  fs::create_symlink(root + "/secret.txt", root + "/tpl/out");
  // One folder and one single file, since the two match differently: a folder admits what lies
  // below it, a file only itself.
  std::vector<std::string> readable = {root + "/tpl", root + "/video.mp4"};
  struct Case {
    std::string url;
    bool allowed;
  };
  // The rows fix the order of work: "a%20b.png?x#y" loses its query and fragment and decodes to "a
  // b.png", while "%2e%2e" decodes to ".." and so must be decoded before the path is resolved. An
  // empty host and localhost both mean this machine. A NUL (%00) and an escape that is not
  // hexadecimal (%zz) are refused.
  const std::vector<Case> cases = {
      {"file://" + root + "/tpl/a%20b.png", true},
      {"file://localhost" + root + "/tpl/a%20b.png?x#y", true},
      {"file://" + root + "/tpl", true},
      {"file://" + root + "/video.mp4", true},
      {"data:image/png;base64,AAAA", true},
      {"blob:file:///0c1d", true},
      {"file://" + root + "/secret.txt", false},
      {"file://" + root + "/tpl/out", false},            // a symbolic link out of the folder
      {"file://" + root + "/tpl/../secret.txt", false},  // climbing out
      {"file://" + root + "/tpl/%2e%2e/secret.txt", false},
      {"file://" + root + "/tpl-evil/x.png", false},  // a sibling sharing the prefix
      {"file://" + root + "/video.mp4.part", false},
      {"file://" + root + "/tpl/a%00b.png", false},
      {"file://" + root + "/tpl/a%zzb.png", false},
      {"file://otherhost" + root + "/tpl/a%20b.png", false},
      {"http://127.0.0.1/x", false},
      {"ws://127.0.0.1/x", false},
      {"chrome://version", false},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::may_load(c.url, readable), c.allowed) << c.url;
}

TEST(Cdp, ProfilesAreDeletedOnCloseAndStaleOnesAtStart) {
  testkit::TempDir tmp;
  // Set before launch, so that profiles are made and searched for only in this test's folder.
  testkit::ScopedEnv env("TMPDIR", tmp.str());
  // An hour is far beyond the few seconds for which an untouched folder is spared.
  auto backdate = [](const fs::path& p) { fs::last_write_time(p, fs::file_time_type::clock::now() - 1h); };
  auto profiles = [&] {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp.path()))
      if (e.path().filename().string().starts_with("corvanta-browser-")) out.insert(e.path().filename().string());
    return out;
  };

  // Left by a run that ended without closing its browser.
  fs::create_directories(tmp / "corvanta-browser-stale1" / "Default");
  // Backdated after Default is created, because adding an entry renews the parent folder's
  // modification time.
  backdate(tmp / "corvanta-browser-stale1");
  // A launch under way in another run: just made, not yet locked.
  fs::create_directories(tmp / "corvanta-browser-fresh1");
  // Held by a live run (its lock) and named by a live process.
  fs::create_directories(tmp / "corvanta-browser-held01");
  backdate(tmp / "corvanta-browser-held01");
  // flock belongs to the open file description, so this lock conflicts with one tried through
  // another open of the folder even within the same process. That lets the test stand in for a
  // second run.
  int held = ::open((tmp / "corvanta-browser-held01").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  fs::create_directories(tmp / "corvanta-browser-named1");
  backdate(tmp / "corvanta-browser-named1");
  process::Options sleeper;
  sleeper.program = "sh";
  // The argument after the script becomes its $0, which the script ignores; it is there to put the
  // folder's name on the command line.
  sleeper.args = {"-c", "sleep 30", "--user-data-dir=" + (tmp / "corvanta-browser-named1").string()};
  auto named = process::Child::start(sleeper);
  ASSERT_TRUE(named);
  // A browser of this run.
  auto before = profiles();
  auto browser = Browser::launch(Headless());
  ASSERT_TRUE(browser) << browser.error().message();
  std::string own;
  // The new profile's name ends in random characters, so it is found as the one folder that was
  // not there before.
  for (const auto& n : profiles())
    if (!before.count(n)) own = n;
  ASSERT_TRUE(own.starts_with("corvanta-browser-")) << own;
  // With its age no longer protecting it, the live browser's folder must survive through its lock
  // or command line.
  backdate(tmp / own);

  remove_stale_profiles();
  // Of the five folders only stale1 is gone: it is old, unlocked and named by no process.
  EXPECT_EQ(profiles(), (std::set<std::string>{"corvanta-browser-fresh1", "corvanta-browser-held01",
                                               "corvanta-browser-named1", own}));
  EXPECT_TRUE((*browser)->alive());

  ::close(held);
  named->reset();
  Browser::close_all();
  // The test's own shared pointer keeps the object valid after close_all, so its state can still
  // be asked.
  EXPECT_FALSE((*browser)->alive());
  EXPECT_FALSE(fs::exists(tmp / own));
}

}  // namespace
}  // namespace corvanta::cdp
