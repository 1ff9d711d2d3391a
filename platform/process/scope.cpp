/*
 * Puts an already created process into a transient systemd user scope, so that the kernel enforces
 * memory and task bounds on it and what it starts. make() only finds the session bus address and
 * stores it with the limits; enter() does the D-Bus call, then polls /proc until the process shows
 * up in the new group. That success sets cgroup_, which memory_hit() and tasks_hit() need to find
 * the group's event counters. Until then both report false.
 */
#include "platform/process/scope.h"

#include <dbus/dbus.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "base/random.h"
#include "platform/process/kernel_files.h"

namespace corvanta::process {

namespace {

// The unified-hierarchy group of a process ("0::/path" in /proc/<pid>/cgroup).
std::string unifiedGroup(pid_t pid) {
  // On a hybrid system the file also lists v1 hierarchies, so lines are scanned for the "0::"
  // prefix. "0::/user.slice/x.scope" gives "/user.slice/x.scope"; a file that yields no such line
  // gives an empty string.
  std::istringstream in(detail::read_small_file("/proc/" + std::to_string(pid) + "/cgroup"));
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("0::")) return line.substr(3);
  return {};
}

// One property of a unit, "(sv)", whose value is of a basic type (`signature` of one letter,
// `type` its DBUS_TYPE_*).
void appendBasic(DBusMessageIter* props, const char* name, const char* signature, int type, const void* value) {
  // Containers must be closed in the reverse order of opening: the variant first, then the struct
  // that holds it.
  DBusMessageIter entry, variant;
  dbus_message_iter_open_container(props, DBUS_TYPE_STRUCT, nullptr, &entry);
  dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &name);
  dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, signature, &variant);
  dbus_message_iter_append_basic(&variant, type, value);
  dbus_message_iter_close_container(&entry, &variant);
  dbus_message_iter_close_container(props, &entry);
}

void appendNumber(DBusMessageIter* props, const char* name, uint64_t value) {
  dbus_uint64_t v = value;
  appendBasic(props, name, "t", DBUS_TYPE_UINT64, &v);
}

void appendText(DBusMessageIter* props, const char* name, const std::string& value) {
  // libdbus takes the address of the value, which for a string means a pointer to a char pointer,
  // hence the local variable.
  const char* v = value.c_str();
  appendBasic(props, name, "s", DBUS_TYPE_STRING, &v);
}

// Built by hand because the variant holds an array ("au"), one container level deeper than
// appendBasic can write.
void appendPid(DBusMessageIter* props, pid_t pid) {
  DBusMessageIter entry, variant, list;
  const char* name = "PIDs";
  dbus_message_iter_open_container(props, DBUS_TYPE_STRUCT, nullptr, &entry);
  dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &name);
  dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "au", &variant);
  dbus_message_iter_open_container(&variant, DBUS_TYPE_ARRAY, "u", &list);
  dbus_uint32_t v = dbus_uint32_t(pid);
  dbus_message_iter_append_basic(&list, DBUS_TYPE_UINT32, &v);
  dbus_message_iter_close_container(&variant, &list);
  dbus_message_iter_close_container(&entry, &variant);
  dbus_message_iter_close_container(props, &entry);
}

std::string scopeName() {
  // The atomic counter keeps names distinct between threads of this process.
  static std::atomic<int> n{0};
  return "corvanta-run-" + std::to_string(::getpid()) + "-" + std::to_string(++n) + "-" + random_hex(4) + ".scope";
}

}  // namespace

std::shared_ptr<UserScope> UserScope::make(const Limits& limits) {
  std::string address;
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) {
    address = a;
  } else if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run) {
    struct stat st {};
    std::string bus = std::string(run) + "/bus";
    // Without an explicit address, the bus counts as present only if the path is a socket;
    // otherwise address stays empty and make() returns null.
    if (::stat(bus.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) address = "unix:path=" + bus;
  }
  if (address.empty()) return nullptr;
  std::shared_ptr<UserScope> s(new UserScope());
  s->address_ = address;
  s->limits_ = limits;
  return s;
}

bool UserScope::enter(pid_t pid) {
  DBusError err;
  dbus_error_init(&err);
  // A private connection is not shared with other libdbus users in the process, so it can be
  // closed below without cutting them off.
  DBusConnection* conn = dbus_connection_open_private(address_.c_str(), &err);
  if (!conn) {
    dbus_error_free(&err);
    return false;
  }
  // dbus_bus_register turns on exit-on-disconnect only for shared connections, but losing the bus
  // must never end the program.
  dbus_connection_set_exit_on_disconnect(conn, false);
  bool ok = dbus_bus_register(conn, &err);
  const std::string name = scopeName();
  if (ok) {
    // StartTransientUnit(name, mode, properties a(sv), auxiliary units a(sa(sv))), as
    // `systemd-run --user --scope` asks for it.
    DBusMessage* call = dbus_message_new_method_call("org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                                                     "org.freedesktop.systemd1.Manager", "StartTransientUnit");
    DBusMessageIter args, props, aux;
    dbus_message_iter_init_append(call, &args);
    const char* unit = name.c_str();
    const char* mode = "fail";
    dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &unit);
    dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &mode);
    dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "(sv)", &props);
    appendText(&props, "Description", "Corvanta media run");
    appendPid(&props, pid);
    if (limits_.memory) {
      appendNumber(&props, "MemoryMax", limits_.memory);
      // With no swap allowed, the run cannot exceed its memory bound by paging out.
      appendNumber(&props, "MemorySwapMax", 0);
    }
    if (limits_.tasks) appendNumber(&props, "TasksMax", limits_.tasks);
    dbus_message_iter_close_container(&args, &props);
    // The auxiliary units array is empty but must still be present to match the method's
    // signature.
    dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "(sa(sv))", &aux);
    dbus_message_iter_close_container(&args, &aux);
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(conn, call, 2000, &err);
    dbus_message_unref(call);
    ok = reply != nullptr;
    if (reply) dbus_message_unref(reply);
  }
  dbus_error_free(&err);
  // libdbus requires a private connection to be closed before its last reference is dropped.
  dbus_connection_close(conn);
  dbus_connection_unref(conn);
  if (!ok) return false;
  // The manager moves the process when the scope's start job runs.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string group = unifiedGroup(pid);
    // Matching the full last path component, slash included, proves the move into this very scope
    // and not merely some group.
    if (group.ends_with("/" + name)) {
      cgroup_ = "/sys/fs/cgroup" + group;
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

bool UserScope::memory_hit() const {
  return entered() && detail::event_counter(cgroup_ + "/memory.events", "oom_kill") > 0;
}

bool UserScope::tasks_hit() const { return entered() && detail::event_counter(cgroup_ + "/pids.events", "max") > 0; }

}  // namespace corvanta::process
