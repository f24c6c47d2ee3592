// The spooler's number-list handling: any bytes as "numbers NUL text",
// written into a scratch directory on tmpfs with no pause between
// recipients. Each run must leave exactly one complete file per accepted
// recipient and nothing else, a list longer than 1023 bytes none at all,
// and every line printed must be one safe log line (log_line_check.h), the
// list shown as it came; the directory is emptied after every input.
#include <dirent.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "log_line_check.h"
#include "spooler.h"

namespace {

char spool_dir[64];

void check(bool ok, const char *what, const std::string &detail = "") {
  if (!ok) {
    fprintf(stderr, "fuzz_spooler: %s %s\n", what, detail.c_str());
    abort();
  }
}

void no_pause() {}

void remove_scratch() {
  DIR *dir = opendir(spool_dir);
  if (dir) {
    while (dirent *e = readdir(dir))
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) unlinkat(dirfd(dir), e->d_name, 0);
    closedir(dir);
  }
  rmdir(spool_dir);
}

// The recipients by their index in the list, as the spooler must see them:
// none for a list longer than 1023 bytes (refused whole), else split at commas (empty pieces are no
// recipients and take no index), leading spaces dropped. Pieces holding a
// line break are refused: they keep their index but get no file.
std::vector<std::string> expected_recipients(const char *numbers) {
  std::vector<std::string> out;
  if (strlen(numbers) > 1023) return out;
  std::string list(numbers);
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t comma = list.find(',', pos);
    if (comma == std::string::npos) comma = list.size();
    std::string piece = list.substr(pos, comma - pos);
    pos = comma + 1;
    if (piece.empty()) continue;
    piece.erase(0, piece.find_first_not_of(' ') == std::string::npos ? piece.size() : piece.find_first_not_of(' '));
    out.push_back(piece);
  }
  return out;
}

std::string read_file(int dir_fd, const char *name) {
  int fd = openat(dir_fd, name, O_RDONLY | O_CLOEXEC);
  check(fd >= 0, "cannot open spool file", name);
  std::string content;
  char chunk[4096];
  ssize_t n;
  while ((n = read(fd, chunk, sizeof chunk)) > 0) content.append(chunk, static_cast<size_t>(n));
  close(fd);
  return content;
}

// The lines the spooler printed for one input, from the file standing in
// for stdout, which is then emptied.
std::vector<std::string> take_printed_lines() {
  fflush(stdout);
  std::string out;
  char chunk[4096];
  ssize_t n;
  off_t at = 0;
  while ((n = pread(fileno(stdout), chunk, sizeof chunk, at)) > 0) {
    out.append(chunk, static_cast<size_t>(n));
    at += n;
  }
  check(ftruncate(fileno(stdout), 0) == 0, "cannot empty the output file");
  rewind(stdout);
  std::vector<std::string> lines;
  size_t pos = 0;
  for (size_t nl; (nl = out.find('\n', pos)) != std::string::npos; pos = nl + 1)
    lines.push_back(out.substr(pos, nl - pos));
  check(pos == out.size(), "output does not end with a line end");
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // tmpfs: writing, syncing and removing the files costs next to nothing.
  const char *base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  // The printed lines go to a scratch file and are checked.
  char out_path[64];
  snprintf(out_path, sizeof out_path, "%s/fuzz_spooler_out.XXXXXX", base);
  int fd = mkstemp(out_path);
  if (fd < 0 || !freopen(out_path, "w+", stdout)) abort();
  close(fd);
  unlink(out_path);
  snprintf(spool_dir, sizeof spool_dir, "%s/fuzz_spooler.XXXXXX", base);
  if (!mkdtemp(spool_dir)) abort();
  atexit(remove_scratch);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // numbers NUL text; without a NUL the whole input is the list.
  const void *nul = memchr(data, '\0', size);
  size_t numbers_len = nul ? static_cast<size_t>(static_cast<const uint8_t *>(nul) - data) : size;
  char *numbers = static_cast<char *>(malloc(numbers_len + 1));  // exact sizes: overreads are caught
  memcpy(numbers, data, numbers_len);
  numbers[numbers_len] = '\0';
  size_t text_len = nul ? size - numbers_len - 1 : 0;
  char *text = static_cast<char *>(malloc(text_len + 1));
  if (text_len) memcpy(text, data + numbers_len + 1, text_len);
  text[text_len] = '\0';
  // The file holds the text up to its first NUL.
  const std::string body(text, strlen(text));

  spool_outgoing_sms_to(spool_dir, numbers, text, no_pause);
  const std::vector<std::string> lines = take_printed_lines();
  check(!lines.empty(), "nothing printed");
  for (const std::string &line : lines) {
    std::string raw;
    check(fuzz_log::line_safe(line, &raw), "printed line not a safe log line:", line);
  }
  const std::string processing = "Processing SMS for: ";
  if (strlen(numbers) > 1023) {
    check(lines.size() == 1 && lines[0] == "Error: number list longer than 1023 characters, nothing spooled",
          "long list not refused whole:", lines[0]);
  } else {
    std::string shown;
    check(lines[0].rfind(processing, 0) == 0 && fuzz_log::line_safe(lines[0].substr(processing.size()), &shown) &&
              shown == numbers,
          "list not shown as it came:", lines[0]);
  }

  const std::vector<std::string> recipients = expected_recipients(numbers);
  std::vector<bool> seen(recipients.size(), false);
  DIR *dir = opendir(spool_dir);
  check(dir != nullptr, "cannot read the spool directory");
  while (dirent *e = readdir(dir)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    unsigned long long ms = 0;
    int index = -1, draw = -1, used = 0;
    bool named = sscanf(e->d_name, "sms_%llu_%d_%d.txt%n", &ms, &index, &draw, &used) == 3 && e->d_name[used] == '\0';
    check(named, "unexpected file left in the spool directory:", e->d_name);
    check(index >= 0 && static_cast<size_t>(index) < recipients.size() && !seen[index],
          "file for no recipient:", e->d_name);
    seen[index] = true;
    const std::string &to = recipients[index];
    check(to.find_first_of("\r\n") == std::string::npos, "file for a recipient with a line break:", e->d_name);
    check(read_file(dirfd(dir), e->d_name) == "To: " + to + "\n\n" + body, "wrong content in", e->d_name);
    unlinkat(dirfd(dir), e->d_name, 0);
  }
  closedir(dir);
  for (size_t i = 0; i < recipients.size(); i++)
    check(seen[i] || recipients[i].find_first_of("\r\n") != std::string::npos, "no file for recipient",
          std::to_string(i));

  free(numbers);
  free(text);
  return 0;
}
