// The event scenarios: steps that drive our bus daemon, our command-line
// tool and peers built on our library, and the transcripts each must leave.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace scenario {

// Expected standard error of a RUN step that prints the usage text.
inline const std::string USAGE = "<usage>";

struct step {
  enum kind {
    PEER,       // a command to peer `peer`; waits for its result line
    PEER_WAIT,  // waits until peer `peer` printed `text`
    START,      // starts the tool in the background and waits until it serves
    TOOL_WAIT,  // waits until the background tool printed `text`
    STOP,       // SIGTERM to the background tool; it must exit with `rc`
    FINISH,     // the background tool ends by itself with `rc`
    RUN,        // runs the tool to completion: `rc`, `out`, `err` exactly
    HUP,        // SIGHUP to the bus daemon (reload of the access lists)
    SHELL,      // runs `text` with /bin/sh
  } what;
  int peer = 0;
  std::string text;
  std::vector<std::string> args;
  int rc = 0;
  std::string out, err;
  bool as_nobody = false;
};

inline step peer(int n, const std::string &cmd) { return {step::PEER, n, cmd, {}, 0, {}, {}, false}; }
inline step peer_wait(int n, const std::string &text) { return {step::PEER_WAIT, n, text, {}, 0, {}, {}, false}; }
inline step start(std::vector<std::string> args, bool as_nobody = false) {
  return {step::START, 0, {}, std::move(args), 0, {}, {}, as_nobody};
}
inline step tool_wait(const std::string &text) { return {step::TOOL_WAIT, 0, text, {}, 0, {}, {}, false}; }
inline step stop(int rc = 0) { return {step::STOP, 0, {}, {}, rc, {}, {}, false}; }
inline step finish(int rc) { return {step::FINISH, 0, {}, {}, rc, {}, {}, false}; }
inline step run(std::vector<std::string> args, int rc, std::string out = "", std::string err = "",
                bool as_nobody = false) {
  return {step::RUN, 0, {}, std::move(args), rc, std::move(out), std::move(err), as_nobody};
}
inline step run_nobody(std::vector<std::string> args, int rc, std::string out = "", std::string err = "") {
  return run(std::move(args), rc, std::move(out), std::move(err), true);
}
inline step hup() { return {step::HUP, 0, {}, {}, 0, {}, {}, false}; }
inline step shell(const std::string &cmd) { return {step::SHELL, 0, cmd, {}, 0, {}, {}, false}; }

struct scenario {
  std::string name;
  std::string acl;  // contents of the one access-list file, "" for none
  std::vector<step> steps;
  std::vector<std::string> peers;  // each peer's whole transcript
  std::string tool;                // the background tool's whole output
};

// Test names show the scenario's name, not its bytes.
inline void PrintTo(const scenario &s, std::ostream *os) { *os << s.name; }

// Object and client ids (8 hex digits, or a signed decimal "id"/"objid"/
// "objtype") of 1024 and above become ID: they are random on every run.
std::string mask_ids(const std::string &text);

const std::vector<scenario> &all();

}  // namespace scenario
