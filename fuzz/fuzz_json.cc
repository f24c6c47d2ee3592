// The bus client's JSON arguments: any text through
// blobmsg_add_json_from_string (as `ubus call` does), then formatted back.
// An accepted text must give well-formed blobmsg at every level, and its
// JSON output must read back to the same message (compact and indented).
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// The libubox headers have no extern "C" of their own.
extern "C" {
#include <libubox/blob.h>
#include <libubox/blobmsg.h>
#include <libubox/blobmsg_json.h>
}

namespace {

void check(bool ok, const char *what, const char *detail = "") {
  if (!ok) {
    fprintf(stderr, "fuzz_json: %s %s\n", what, detail);
    abort();
  }
}

// Every attribute below a container is a valid blobmsg attribute, named
// inside tables (and at the top, which holds an object's members), unnamed
// inside arrays.
void check_tree(blob_attr *container, bool named, int depth) {
  check(depth < 300, "nesting deeper than JSON allows");
  blob_attr *pos;
  size_t rem;
  blobmsg_for_each_attr(pos, container, rem) {
    check(blobmsg_check_attr_len(pos, false, rem), "invalid attribute in converted JSON");
    check(blob_is_extended(pos), "converted JSON has a plain attribute");
    if (!named) check(blobmsg_namelen(static_cast<blobmsg_hdr *>(blob_data(pos))) == 0, "named array element");
    int type = blobmsg_type(pos);
    if (type == BLOBMSG_TYPE_TABLE || type == BLOBMSG_TYPE_ARRAY) {
      check(blobmsg_check_array_len(pos, BLOBMSG_TYPE_UNSPEC, rem) >= 0 || type == BLOBMSG_TYPE_TABLE,
            "converted array fails its check");
      check_tree(pos, type == BLOBMSG_TYPE_TABLE, depth + 1);
    }
  }
  // The walk used the whole container: nothing left over, nothing skipped.
  check(rem == 0, "container length does not match its children");
}

// Reads text back the way the client would and formats it compactly.
char *round_trip(const char *text) {
  blob_buf b = {};
  blob_buf_init(&b, 0);
  char *out = nullptr;
  if (blobmsg_add_json_from_string(&b, text)) out = blobmsg_format_json(b.head, true);
  blob_buf_free(&b);
  return out;
}

// Values JSON cannot spell: printf's nan and inf do not read back.
bool has_non_finite(const char *json) { return strstr(json, "nan") || strstr(json, "inf"); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // An exactly sized copy: a read past the terminator is caught.
  char *text = static_cast<char *>(malloc(size + 1));
  memcpy(text, data, size);
  text[size] = '\0';

  blob_buf b = {};
  check(blob_buf_init(&b, 0) == 0, "blob_buf_init failed");
  if (blobmsg_add_json_from_string(&b, text)) {
    check(blob_raw_len(b.head) >= sizeof(blob_attr), "bad container length");
    check_tree(b.head, true, 0);

    char *compact = blobmsg_format_json(b.head, true);
    char *pretty = blobmsg_format_json_indent(b.head, true, 0);
    check(compact && pretty, "formatting converted JSON failed");
    char *again = round_trip(compact);
    char *from_pretty = round_trip(pretty);
    if (!has_non_finite(compact)) {
      check(again != nullptr, "formatted JSON does not read back:", compact);
      check(strcmp(again, compact) == 0, "formatted JSON reads back differently:", compact);
      check(from_pretty != nullptr && strcmp(from_pretty, compact) == 0,
            "indented JSON reads back differently:", pretty);
    }
    free(compact);
    free(pretty);
    free(again);
    free(from_pretty);
  }
  blob_buf_free(&b);
  free(text);
  return 0;
}
