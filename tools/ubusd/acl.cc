/*
 * Reads JSON access files from a directory and answers whether a client may call, publish, listen,
 * send or subscribe. load_acl_dir() opens, checks, reads and parses one file at a time, then looks
 * up the user or group it names. For a client, peer_groups() collects the gids and acl_files_for()
 * picks the files that apply; the acl_may_ functions then search just those. Rules can only grant:
 * matches are joined across files, and no match means no. The selected files and entries are
 * pointers into the caller's vector, so they hold only while that vector and its elements stay
 * put.
 */
#include "acl.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <json-c/json.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

namespace ubusd {

namespace {

std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

std::string format(const char *fmt, ...) {
  // vsnprintf() cuts longer text to 511 characters, so a note with a very long path loses its end
  // instead of overrunning the buffer.
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

// json_object_put() drops one reference. parse_acl() holds the root this way, and the pointers
// member() returns are borrowed from it, so they must not be released or outlive the root.
struct json_deleter {
  void operator()(json_object *o) const { json_object_put(o); }
};
using json_ptr = std::unique_ptr<json_object, json_deleter>;

struct tokener_deleter {
  void operator()(json_tokener *t) const { json_tokener_free(t); }
};

// A member of the right type, or null: a value of another type counts as
// absent, so a mistaken entry never grants more than a missing one.
json_object *member(json_object *obj, const char *key, json_type type) {
  json_object *v = nullptr;
  if (!json_object_object_get_ex(obj, key, &v) || !json_object_is_type(v, type)) return nullptr;
  return v;
}

// Takes the length from json-c instead of stopping at the first NUL, so a string with an escaped
// NUL inside stays distinct from its own beginning.
std::string text_of(json_object *s) {
  return std::string(json_object_get_string(s), static_cast<size_t>(json_object_get_string_len(s)));
}

// The strings of an array; other elements are passed over.
std::vector<std::string> strings_of(json_object *array) {
  std::vector<std::string> out;
  // member() gives null for an absent list, so callers can pass its result straight in.
  if (!array) return out;
  size_t n = json_object_array_length(array);
  for (size_t i = 0; i < n; i++) {
    json_object *e = json_object_array_get_idx(array, i);
    if (json_object_is_type(e, json_type_string)) out.push_back(text_of(e));
  }
  return out;
}

bool all_space(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

// Copies the id at once, because the record belongs to libc and a later lookup may overwrite it.
// An unknown name and a failed lookup both give no value.
std::optional<unsigned> resolve(const acl_file &f) {
  if (f.for_user) {
    if (const passwd *pw = getpwnam(f.principal.c_str())) return pw->pw_uid;
  } else {
    if (const group *gr = getgrnam(f.principal.c_str())) return gr->gr_gid;
  }
  return std::nullopt;
}

// Opens a candidate file and checks what makes it trustworthy. On success
// returns the fd; otherwise -1 and the reason in *why.
int open_trusted(const std::string &path, std::string *why) {
  // O_NONBLOCK: a FIFO among the files must not stall the bus.
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    *why = strerror(errno);
    return -1;
  }
  // The checks use the open descriptor, so the file examined is the one read even if the path is
  // replaced meanwhile. Modes 0644 and 0750 pass; 0664 fails on the group's write bit and 0755 on
  // the others' execute bit.
  struct stat st;
  if (fstat(fd, &st) < 0) {
    *why = strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    *why = "not a regular file";
  } else if (st.st_uid != 0 || st.st_gid != 0) {
    *why = format("owned by %u:%u, not root:root", static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_gid));
  } else if (st.st_mode & (S_IWGRP | S_IWOTH | S_IXOTH)) {
    *why = format("mode %04o lets group or others write, or others execute", static_cast<unsigned>(st.st_mode & 07777));
  } else if (static_cast<size_t>(st.st_size) > MAX_ACL_FILE_SIZE) {
    *why = format("larger than %zu bytes", MAX_ACL_FILE_SIZE);
  } else {
    // The caller now owns the descriptor and must close it; every refusal above falls through to
    // the close() below.
    return fd;
  }
  close(fd);
  return -1;
}

// The whole file, or false if it cannot be read or outgrows the limit while
// being read.
bool read_all(int fd, std::string *out, std::string *why) {
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *why = strerror(errno);
      return false;
    }
    if (n == 0) return true;
    // Tested before appending, so *out never exceeds the limit, while exactly 1048576 bytes still
    // pass. process_groups() reads a /proc file through here with no size check beforehand.
    if (out->size() + static_cast<size_t>(n) > MAX_ACL_FILE_SIZE) {
      *why = format("larger than %zu bytes", MAX_ACL_FILE_SIZE);
      return false;
    }
    out->append(buf, static_cast<size_t>(n));
  }
}

// The suffix is case-sensitive and needs a name before it: "a.json" counts, while ".json" and
// "a.JSON" do not.
bool is_json_name(const char *name) {
  size_t n = strlen(name);
  return name[0] != '.' && n > 5 && strcmp(name + n - 5, ".json") == 0;
}

}  // namespace

// Only a final '*' is special; elsewhere it is an ordinary character. "network.*" matches
// "network.lan" and "network." but not "network", which is one character short of the prefix. A
// lone "*" matches every path.
bool acl_path_matches(std::string_view pattern, std::string_view path) {
  if (!pattern.empty() && pattern.back() == '*') {
    pattern.remove_suffix(1);
    return path.substr(0, pattern.size()) == pattern;
  }
  return pattern == path;
}

// *out should be fresh, since access entries are appended to it. Results other than OK are
// returned before anything is written there.
acl_parse_result parse_acl(std::string_view text, acl_file *out) {
  std::unique_ptr<json_tokener, tokener_deleter> tok(json_tokener_new_ex(MAX_ACL_JSON_DEPTH));
  // The size limit also keeps the cast of the length to int in range.
  if (!tok || text.size() > MAX_ACL_FILE_SIZE) return acl_parse_result::INVALID_JSON;
  json_ptr root(json_tokener_parse_ex(tok.get(), text.data(), static_cast<int>(text.size())));
  // json-c represents the literal null as a null pointer, so a null root alone is no syntax error;
  // the tokener's status decides.
  if (!root && json_tokener_get_error(tok.get()) != json_tokener_success) return acl_parse_result::INVALID_JSON;
  // Text after the value (a second value, a stray NUL) makes the file
  // invalid rather than half read; so does a value cut short.
  size_t end = json_tokener_get_parse_end(tok.get());
  // The bound on end must come before substr(), which throws when asked to start past the end of
  // the text.
  if (json_tokener_get_error(tok.get()) != json_tokener_success || end > text.size() || !all_space(text.substr(end)))
    return acl_parse_result::INVALID_JSON;
  if (!json_object_is_type(root.get(), json_type_object)) return acl_parse_result::NOT_AN_OBJECT;

  // "user" wins when both are present: a file naming user "a" and group "b" speaks for user "a"
  // alone. "group" is used if "user" is missing or not a string.
  if (json_object *user = member(root.get(), "user", json_type_string)) {
    out->for_user = true;
    out->principal = text_of(user);
  } else if (json_object *grp = member(root.get(), "group", json_type_string)) {
    out->for_user = false;
    out->principal = text_of(grp);
  } else {
    return acl_parse_result::NO_PRINCIPAL;
  }

  if (json_object *access = member(root.get(), "access", json_type_object)) {
    json_object_object_foreach(access, path, entry) {
      if (!json_object_is_type(entry, json_type_object)) continue;
      acl_access a;
      a.pattern = path;
      for (std::string &m : strings_of(member(entry, "methods", json_type_array))) {
        // Only the whole string "*" stands for every method. Something like "get*" is kept as a
        // literal name, because acl_allows_method() compares methods exactly.
        if (m == "*")
          a.every_method = true;
        else
          a.methods.push_back(std::move(m));
      }
      // "tags" and "acl" name nothing this bus has; an entry with only
      // those grants no method.
      if (a.every_method || !a.methods.empty()) out->access.push_back(std::move(a));
    }
  }
  out->publish = strings_of(member(root.get(), "publish", json_type_array));
  out->listen = strings_of(member(root.get(), "listen", json_type_array));
  out->send = strings_of(member(root.get(), "send", json_type_array));
  out->subscribe = strings_of(member(root.get(), "subscribe", json_type_array));
  return acl_parse_result::OK;
}

std::vector<acl_file> load_acl_dir(const std::string &dir, std::vector<std::string> *notes, size_t *found) {
  std::vector<acl_file> files;
  if (found) *found = 0;
  DIR *d = opendir(dir.c_str());
  if (!d) {
    if (errno == ENOENT)
      notes->push_back(format("no ACL directory %s: only root may publish and call", dir.c_str()));
    else
      notes->push_back(format("cannot read ACL directory %s: %s", dir.c_str(), strerror(errno)));
    return files;
  }
  std::vector<std::string> names;
  while (const dirent *e = readdir(d))
    if (is_json_name(e->d_name)) names.emplace_back(e->d_name);
  closedir(d);
  // readdir() gives names in no particular order; sorting makes the order of the notes and of the
  // returned files repeatable.
  std::sort(names.begin(), names.end());
  if (found) *found = names.size();

  for (const std::string &name : names) {
    std::string path = dir + "/" + name;
    std::string why;
    int fd = open_trusted(path, &why);
    std::string text;
    // read_all() runs only on a descriptor that passed the checks, and why holds the reason from
    // whichever step failed. The descriptor is closed before the result is examined, so no path
    // out of the loop body leaks it.
    bool read_ok = fd >= 0 && read_all(fd, &text, &why);
    if (fd >= 0) close(fd);
    if (!read_ok) {
      notes->push_back(format("ACL file %s skipped: %s", path.c_str(), why.c_str()));
      continue;
    }
    acl_file f;
    f.source = path;
    // Each continue in this switch goes on to the next file of the loop, so only a file parsed as
    // OK reaches the lookup below.
    switch (parse_acl(text, &f)) {
      case acl_parse_result::OK:
        break;
      case acl_parse_result::INVALID_JSON:
        notes->push_back(format("ACL file %s skipped: not valid JSON", path.c_str()));
        continue;
      case acl_parse_result::NOT_AN_OBJECT:
        notes->push_back(format("ACL file %s skipped: not a JSON object", path.c_str()));
        continue;
      case acl_parse_result::NO_PRINCIPAL:
        notes->push_back(format("ACL file %s ignored: it names neither a user nor a group", path.c_str()));
        continue;
    }
    // A file whose name does not resolve is noted but still kept, so that acl_files_for() can
    // retry it later.
    f.resolved = resolve(f);
    if (!f.resolved)
      notes->push_back(format("ACL file %s: no %s '%s'; it grants nothing while there is none", path.c_str(),
                              f.for_user ? "user" : "group", f.principal.c_str()));
    files.push_back(std::move(f));
  }
  return files;
}

std::vector<gid_t> parse_status_groups(std::string_view text) {
  std::vector<gid_t> gids;
  size_t at = 0;
  // Compares only at the start of a line, stepping from newline to newline, so the word elsewhere
  // in a line is not taken for the field. A text without such a line gives no groups.
  while (at < text.size() && text.substr(at, 7) != "Groups:") {
    size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) return gids;
    at = nl + 1;
  }
  if (at >= text.size()) return gids;
  size_t nl = text.find('\n', at);
  std::string_view line = text.substr(at + 7, nl == std::string_view::npos ? std::string_view::npos : nl - at - 7);
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
    // Blanks at the end of the line finish the list here instead of counting as a number without
    // digits. "Groups:" followed by "4 24 1000 " gives 4, 24 and 1000.
    if (i >= line.size()) break;
    unsigned long long v = 0;
    bool digits = false;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9') {
      v = v * 10 + static_cast<unsigned>(line[i] - '0');
      // Checked after each digit, so v cannot overflow its 64 bits. 4294967295 is accepted;
      // 4294967296 ends the parse with the gids gathered so far.
      if (v > 0xffffffffull) return gids;
      digits = true;
      i++;
    }
    if (!digits) return gids;  // not the kernel's format: trust what came before
    gids.push_back(static_cast<gid_t>(v));
  }
  return gids;
}

// Each failure leaves just the primary gid, so a client can lose group rights this way but not
// gain any. The primary is not repeated if the kernel lists it again.
std::vector<gid_t> process_groups(pid_t pid, gid_t primary) {
  std::vector<gid_t> gids{primary};
  if (pid <= 0) return gids;
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return gids;
  std::string text, why;
  bool ok = read_all(fd, &text, &why);
  close(fd);
  if (!ok) return gids;
  for (gid_t g : parse_status_groups(text))
    if (g != primary) gids.push_back(g);
  return gids;
}

std::vector<gid_t> peer_groups(int fd, pid_t pid, gid_t primary) {
  // The kernel's record of the groups at connect time cannot be raced: the
  // peer may have exited, and its pid been reused, before the bus gets to it.
  std::vector<gid_t> supplementary(64);
  // If the buffer is too small, the kernel fails with ERANGE and puts the needed size in len. With
  // 100 groups, the first try offers 256 bytes, len comes back as 400, and the next try has room
  // for 101. Any other error goes to the /proc fallback.
  for (int tries = 0; tries < 4; tries++) {
    socklen_t len = static_cast<socklen_t>(supplementary.size() * sizeof(gid_t));
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, supplementary.data(), &len) == 0) {
      std::vector<gid_t> gids{primary};
      for (size_t i = 0; i < len / sizeof(gid_t); i++)
        if (supplementary[i] != primary) gids.push_back(supplementary[i]);
      return gids;
    }
    if (errno != ERANGE) break;
    supplementary.resize(len / sizeof(gid_t) + 1);
  }
  return process_groups(pid, primary);
}

// Takes files non-const because a successful lookup is stored in resolved and not repeated. A user
// file is compared with the uid alone, a group file with each of the client's gids.
std::vector<const acl_file *> acl_files_for(std::vector<acl_file> &files, const acl_identity &who) {
  std::vector<const acl_file *> mine;
  for (acl_file &f : files) {
    if (!f.resolved) f.resolved = resolve(f);
    if (!f.resolved) continue;
    bool applies = f.for_user ? *f.resolved == who.uid
                              : std::find(who.gids.begin(), who.gids.end(), *f.resolved) != who.gids.end();
    if (applies) mine.push_back(&f);
  }
  return mine;
}

std::vector<const acl_access *> acl_access_for(const std::vector<const acl_file *> &mine, std::string_view path) {
  std::vector<const acl_access *> entries;
  for (const acl_file *f : mine)
    for (const acl_access &a : f->access)
      if (acl_path_matches(a.pattern, path)) entries.push_back(&a);
  return entries;
}

// There are no denying entries, so the first match settles it and order does not matter. If one
// entry for a path lists "status" and another "reload", both methods are allowed; an empty list of
// entries allows none.
bool acl_allows_method(const std::vector<const acl_access *> &entries, std::string_view method) {
  for (const acl_access *a : entries) {
    if (a->every_method) return true;
    for (const std::string &m : a->methods)
      if (m == method) return true;
  }
  return false;
}

bool acl_may_call(const std::vector<const acl_file *> &mine, std::string_view path, std::string_view method) {
  return acl_allows_method(acl_access_for(mine, path), method);
}

namespace {

// The pointer to member selects which list of each file to search, so the four checks below share
// one matching rule.
bool any_entry_matches(const std::vector<const acl_file *> &mine, std::vector<std::string> acl_file::*list,
                       std::string_view what) {
  for (const acl_file *f : mine)
    for (const std::string &p : f->*list)
      if (acl_path_matches(p, what)) return true;
  return false;
}

}  // namespace

bool acl_may_publish(const std::vector<const acl_file *> &mine, std::string_view path) {
  return any_entry_matches(mine, &acl_file::publish, path);
}

bool acl_may_listen(const std::vector<const acl_file *> &mine, std::string_view key) {
  return any_entry_matches(mine, &acl_file::listen, key);
}

bool acl_may_send(const std::vector<const acl_file *> &mine, std::string_view event) {
  return any_entry_matches(mine, &acl_file::send, event);
}

bool acl_may_subscribe(const std::vector<const acl_file *> &mine, std::string_view path) {
  return any_entry_matches(mine, &acl_file::subscribe, path);
}

}  // namespace ubusd
