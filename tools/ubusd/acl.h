// Access control for clients that are not root: the JSON files of the ACL
// directory, which of them apply to a client, and what they allow.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ubusd {

constexpr const char *DEFAULT_ACL_DIR = "/usr/share/acl.d";
// A larger file is refused unread: ACL files are a few lines, and the bus
// must not stall or run out of memory on a mistake.
constexpr size_t MAX_ACL_FILE_SIZE = 1048576;
// Nesting beyond this makes a file invalid; real files nest four deep.
constexpr int MAX_ACL_JSON_DEPTH = 32;

// An object path pattern: the exact path, or, ending in '*', every path
// that begins with the text before the '*'.
bool acl_path_matches(std::string_view pattern, std::string_view path);

struct acl_access {
  std::string pattern;
  bool every_method = false;  // "*" in the list
  std::vector<std::string> methods;
};

// One ACL file: the rules for one user or one group.
struct acl_file {
  std::string source;  // file name, for log lines
  bool for_user = false;
  std::string principal;  // user or group name
  std::vector<acl_access> access;
  std::vector<std::string> publish;
  // Event patterns it may listen for, event names it may send, object paths
  // it may subscribe to; each entry matched as acl_path_matches() does.
  std::vector<std::string> listen;
  std::vector<std::string> send;
  std::vector<std::string> subscribe;
  // The principal's uid or gid once its name resolved. An unresolved name
  // is tried again when a client connects, so a user created after the
  // files were read is served without a reload.
  std::optional<unsigned> resolved;
};

enum class acl_parse_result { OK, INVALID_JSON, NOT_AN_OBJECT, NO_PRINCIPAL };

// Reads one file's text. Values of the wrong JSON type count as absent;
// "inherit" is accepted and grants nothing.
acl_parse_result parse_acl(std::string_view text, acl_file *out);

// Reads every *.json file of dir; *found (if given) gets how many *.json
// names the directory held, trusted or not (in name order) that is a regular file
// owned by root:root and writable by nobody else and not executable by
// others. Each file skipped, and a directory that cannot be read, adds a
// line to notes.
std::vector<acl_file> load_acl_dir(const std::string &dir, std::vector<std::string> *notes, size_t *found = nullptr);

// Who a client is, as the ACL sees it.
struct acl_identity {
  uid_t uid = 0;
  std::vector<gid_t> gids;  // primary first, then supplementary
};

// The supplementary groups in a /proc/<pid>/status text (its "Groups:" line).
std::vector<gid_t> parse_status_groups(std::string_view status_text);
// The primary gid followed by the supplementary groups of process pid, read
// from /proc; just the primary gid if the process is gone.
std::vector<gid_t> process_groups(pid_t pid, gid_t primary);
// The primary gid followed by the supplementary groups the peer of a
// connected socket had when it connected (SO_PEERGROUPS). Kernels without
// that option: those of the peer's process now, from /proc.
std::vector<gid_t> peer_groups(int fd, pid_t pid, gid_t primary);

// The files that speak for this client. Names not yet resolved are looked up
// now (getpwnam/getgrnam); a name that does not resolve grants nothing.
std::vector<const acl_file *> acl_files_for(std::vector<acl_file> &files, const acl_identity &who);

// The access entries of a client's files whose pattern matches a path;
// then whether one of them allows a method. A listing asks the first once
// per object and the second once per method.
std::vector<const acl_access *> acl_access_for(const std::vector<const acl_file *> &mine, std::string_view path);
bool acl_allows_method(const std::vector<const acl_access *> &entries, std::string_view method);

// What a client's files allow.
bool acl_may_call(const std::vector<const acl_file *> &mine, std::string_view path, std::string_view method);
bool acl_may_publish(const std::vector<const acl_file *> &mine, std::string_view path);
// key: an event pattern without its trailing '*'.
bool acl_may_listen(const std::vector<const acl_file *> &mine, std::string_view key);
bool acl_may_send(const std::vector<const acl_file *> &mine, std::string_view event);
bool acl_may_subscribe(const std::vector<const acl_file *> &mine, std::string_view path);

}  // namespace ubusd
