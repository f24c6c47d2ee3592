// The blob/blobmsg readers over any bytes, used as a reader from outside
// would: the input is one received attribute of `size` bytes (like a
// message body), whose own length field is not trusted until checked.
//
// Everything the bus code does with such an attribute runs here: the
// untrusted parse with a message policy, the length-bounded walks, the
// blobmsg checks and policy parses at every level of nesting, every getter
// on attributes that passed their check, copying, and formatting as JSON.
// Besides the sanitizers it checks that the readers agree with each other:
// what a check accepts, the walks and the formatter must handle, a
// checked attribute copied with blobmsg_add_blob formats the same, the
// parses through an attribute (blobmsg_parse_attr, _array_attr) and the walk
// from one (__blobmsg_for_each_attr) agree with their payload forms, and
// blobmsg_parse_array fills its slots in order with elements of their types.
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

constexpr int kMaxDepth = 300;  // beyond the formatter's limit of 256

void check(bool ok, const char *what) {
  if (!ok) {
    fprintf(stderr, "fuzz_blobmsg: %s\n", what);
    abort();
  }
}

// Makes the compiler keep a value that nothing else uses.
volatile uint64_t sink;

// The message attribute policy of the bus (ids as in ubusmsg).
const blob_attr_info kMessagePolicy[14] = {
    {},                                  // UNSPEC
    {BLOB_ATTR_INT32, 0, 0, nullptr},    // STATUS
    {BLOB_ATTR_STRING, 0, 0, nullptr},   // OBJPATH
    {BLOB_ATTR_INT32, 0, 0, nullptr},    // OBJID
    {BLOB_ATTR_STRING, 0, 0, nullptr},   // METHOD
    {BLOB_ATTR_INT32, 0, 0, nullptr},    // OBJTYPE
    {BLOB_ATTR_NESTED, 0, 0, nullptr},   // SIGNATURE
    {BLOB_ATTR_NESTED, 0, 0, nullptr},   // DATA
    {BLOB_ATTR_INT32, 0, 0, nullptr},    // TARGET
    {BLOB_ATTR_INT8, 0, 0, nullptr},     // ACTIVE
    {BLOB_ATTR_INT8, 0, 0, nullptr},     // NO_REPLY
    {BLOB_ATTR_NESTED, 0, 0, nullptr},   // SUBSCRIBERS
    {BLOB_ATTR_STRING, 6, 68, nullptr},  // USER, with bounds on the raw length
    {BLOB_ATTR_STRING, 0, 0, nullptr},   // GROUP
};

// Names and types a daemon's method policies use, a duplicate included.
const blobmsg_policy kPolicy[] = {
    {"msg", BLOBMSG_TYPE_STRING}, {"number", BLOBMSG_TYPE_STRING}, {"id", BLOBMSG_TYPE_INT32},
    {"t", BLOBMSG_TYPE_TABLE},    {"l", BLOBMSG_TYPE_ARRAY},       {"b", BLOBMSG_TYPE_BOOL},
    {"x", BLOBMSG_CAST_INT64},    {"d", BLOBMSG_TYPE_DOUBLE},      {"", BLOBMSG_TYPE_UNSPEC},
    {"msg", BLOBMSG_TYPE_UNSPEC}, {nullptr, BLOBMSG_TYPE_STRING},  {"w", BLOBMSG_TYPE_INT64},
    {"h", BLOBMSG_TYPE_INT16},
};
constexpr int kPolicyLen = sizeof kPolicy / sizeof kPolicy[0];

const blobmsg_policy kArrayPolicy[] = {
    {nullptr, BLOBMSG_TYPE_STRING}, {nullptr, BLOBMSG_TYPE_INT32}, {nullptr, BLOBMSG_TYPE_UNSPEC},
    {nullptr, BLOBMSG_TYPE_TABLE},  {nullptr, BLOBMSG_CAST_INT64}, {nullptr, BLOBMSG_TYPE_BOOL},
};
constexpr int kArrayPolicyLen = sizeof kArrayPolicy / sizeof kArrayPolicy[0];

// Formats and frees; returns whether formatting succeeded.
bool format_ok(char *json) {
  if (!json) return false;
  sink = strlen(json);
  free(json);
  return true;
}

// Every getter that suits a checked attribute's type.
void use_value(blob_attr *attr) {
  sink = blobmsg_data_len(attr) + blobmsg_len(attr);
  if (blob_is_extended(attr)) sink = strlen(blobmsg_name(attr));
  switch (blobmsg_type(attr)) {
    case BLOBMSG_TYPE_STRING:
      sink = strlen(blobmsg_get_string(attr));
      break;
    case BLOBMSG_TYPE_INT8:
      sink = blobmsg_get_u8(attr) + blobmsg_get_bool(attr);
      break;
    case BLOBMSG_TYPE_INT16:
      sink = blobmsg_get_u16(attr);
      break;
    case BLOBMSG_TYPE_INT32:
      sink = blobmsg_get_u32(attr);
      break;
    case BLOBMSG_TYPE_INT64:
      sink = blobmsg_get_u64(attr);
      break;
    case BLOBMSG_TYPE_DOUBLE: {
      double d = blobmsg_get_double(attr);
      memcpy(const_cast<uint64_t *>(&sink), &d, sizeof d);
      break;
    }
    default:
      break;
  }
  sink = blobmsg_cast_u64(attr) + static_cast<uint64_t>(blobmsg_cast_s64(attr));
}

bool type_fits(int policy_type, int type) {
  if (policy_type == BLOBMSG_TYPE_UNSPEC) return true;
  if (policy_type == BLOBMSG_CAST_INT64)
    return type == BLOBMSG_TYPE_INT8 || type == BLOBMSG_TYPE_INT16 || type == BLOBMSG_TYPE_INT32 ||
           type == BLOBMSG_TYPE_INT64;
  return policy_type == type;
}

// blobmsg_parse_array's slots over a payload of len bytes: filled ones come
// first, each with an element of its type that passed its check, in the
// order of the elements.
void check_array_slots(blob_attr *const *tb, int ret, const void *data, size_t len) {
  check(ret == 0 || ret == -1, "blobmsg_parse_array returned neither 0 nor -1");
  const char *end = static_cast<const char *>(data) + len;
  const char *after = static_cast<const char *>(data);
  bool gap = false;
  for (int i = 0; i < kArrayPolicyLen; i++) {
    if (!tb[i]) {
      gap = true;
      continue;
    }
    check(!gap, "blobmsg_parse_array filled a slot after an empty one");
    const char *p = reinterpret_cast<const char *>(tb[i]);
    check(p >= after && p < end, "blobmsg_parse_array slots out of order");
    check(blobmsg_check_attr_len(tb[i], false, static_cast<size_t>(end - p)), "unchecked element in a slot");
    check(type_fits(kArrayPolicy[i].type, blobmsg_type(tb[i])), "element of another type in a slot");
    after = p + blob_pad_len(tb[i]);
    use_value(tb[i]);
  }
}

// A checked blobmsg (extended) attribute copied by name, type and value
// prints like the original.
void check_copy(blob_attr *attr) {
  char *original = blobmsg_format_json(attr, false);
  blob_buf b = {};
  blob_buf_init(&b, 0);
  check(blobmsg_add_blob(&b, attr) == 0, "blobmsg_add_blob failed");
  blob_attr *copy = static_cast<blob_attr *>(blob_data(b.head));
  check(blobmsg_check_attr(copy, false), "copy of a checked attribute fails its check");
  char *copied = blobmsg_format_json(copy, false);
  check((original == nullptr) == (copied == nullptr), "only one of original and copy formats");
  if (original) check(strcmp(original, copied) == 0, "copy formats differently");
  free(original);
  free(copied);
  blob_buf_free(&b);
}

void walk_blobmsg(blob_attr *attr, size_t len, int depth);

// The children of a TABLE/ARRAY attribute that passed blobmsg_check_attr_len
// within len bytes.
void walk_container(blob_attr *attr, size_t len, int depth) {
  const int type = blobmsg_type(attr);
  int count = blobmsg_check_array_len(attr, BLOBMSG_TYPE_UNSPEC, len);
  check((count >= 0) == blobmsg_check_attr_list_len(attr, BLOBMSG_TYPE_UNSPEC, len),
        "check_array and check_attr_list disagree");
  check(count == blobmsg_check_array(attr, BLOBMSG_TYPE_UNSPEC), "checks with and without len differ");
  sink = blobmsg_check_array_len(attr, BLOBMSG_TYPE_STRING, len) + blobmsg_check_attr_list(attr, BLOBMSG_TYPE_INT32);

  void *data = blobmsg_data(attr);
  const size_t data_len = blobmsg_data_len(attr);
  blob_attr *tb[kPolicyLen];
  int parsed = blobmsg_parse(kPolicy, kPolicyLen, tb, data, static_cast<unsigned int>(data_len));
  if (count >= 0 && type == BLOBMSG_TYPE_TABLE && data_len > 0)
    check(parsed == 0, "blobmsg_parse rejects a checked table");
  for (blob_attr *slot : tb)
    if (slot) use_value(slot);
  blob_attr *by_attr[kPolicyLen];
  check(blobmsg_parse_attr(kPolicy, kPolicyLen, by_attr, attr) == parsed && memcmp(tb, by_attr, sizeof tb) == 0,
        "blobmsg_parse_attr differs from blobmsg_parse of the value");
  blob_attr *atb[kArrayPolicyLen];
  parsed = blobmsg_parse_array(kArrayPolicy, kArrayPolicyLen, atb, data, static_cast<unsigned int>(data_len));
  if (count >= 0) check(parsed == 0, "blobmsg_parse_array rejects a checked list");
  check_array_slots(atb, parsed, data, data_len);
  blob_attr *array_by_attr[kArrayPolicyLen];
  check(blobmsg_parse_array_attr(kArrayPolicy, kArrayPolicyLen, array_by_attr, attr) == parsed &&
            memcmp(atb, array_by_attr, sizeof atb) == 0,
        "blobmsg_parse_array_attr differs from blobmsg_parse_array of the value");

  // The walk from the attribute visits what the walk of its value does.
  int from_attr = 0, from_value = 0;
  blob_attr *pos;
  size_t rem = data_len;
  __blobmsg_for_each_attr(pos, attr, rem) from_attr++;
  blobmsg_for_each_attr(pos, attr, rem) from_value++;
  check(from_attr == from_value, "__blobmsg_for_each_attr and blobmsg_for_each_attr differ");

  int walked = 0;
  bool all_valid = true;
  blobmsg_for_each_attr(pos, attr, rem) {
    if (!blobmsg_check_attr_len(pos, type == BLOBMSG_TYPE_TABLE, rem)) {
      all_valid = false;
      if (!blobmsg_check_attr_len(pos, false, rem)) break;
    }
    walked++;
    walk_blobmsg(pos, rem, depth + 1);
  }
  if (count >= 0) check(all_valid && walked == count, "walk and check_array disagree");
}

// One blobmsg attribute that lies within len bytes (its length field unchecked).
void walk_blobmsg(blob_attr *attr, size_t len, int depth) {
  if (depth > kMaxDepth) return;
  if (!blobmsg_check_attr_len(attr, false, len)) return;
  check(blob_raw_len(attr) <= len, "check passed an attribute longer than its room");
  check(blobmsg_check_attr(attr, false), "checks with and without len differ");
  sink = blobmsg_check_attr_len(attr, true, len);
  use_value(attr);
  if (depth < 4 && blob_is_extended(attr)) check_copy(attr);
  format_ok(blobmsg_format_json_indent(attr, false, depth % 3));
  format_ok(blobmsg_format_json_value(attr));
  const int type = blobmsg_type(attr);
  if (type == BLOBMSG_TYPE_TABLE || type == BLOBMSG_TYPE_ARRAY) walk_container(attr, len, depth);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // An exactly sized copy: a read past the input is caught.
  auto *buf = static_cast<uint8_t *>(malloc(size ? size : 1));
  memcpy(buf, data, size);
  auto *attr = reinterpret_cast<blob_attr *>(buf);

  // An optional field that is absent: the value getters answer for NULL.
  blob_attr *absent = nullptr;
  check(blobmsg_data(absent) == nullptr && blobmsg_data_len(absent) == 0 && blobmsg_len(absent) == 0 &&
            blobmsg_get_string(absent) == nullptr,
        "getters of NULL");

  // As a received message body: parse by policy, then the nested lists.
  blob_attr *tb[14];
  int found = blob_parse_untrusted(size ? attr : nullptr, size, tb, kMessagePolicy, 14);
  check(found >= 0 && found <= 14, "blob_parse_untrusted count out of range");
  for (int id = 0; id < 14; id++) {
    if (!tb[id]) continue;
    found--;
    blob_attr *a = tb[id];
    check(static_cast<int>(blob_id(a)) == id, "slot holds another id");
    switch (kMessagePolicy[id].type) {
      case BLOB_ATTR_INT32:
        sink = blob_get_u32(a) + static_cast<uint32_t>(blob_get_int32(a));
        break;
      case BLOB_ATTR_INT8:
        sink = blob_get_u8(a) + (blob_get_u8(a) != 0) + static_cast<uint8_t>(blob_get_int8(a));
        break;
      case BLOB_ATTR_STRING:
        sink = strlen(blob_get_string(a));
        break;
      default:
        break;
    }
    if (id == 6 || id == 7) {
      // SIGNATURE and DATA: blobmsg lists, as handlers read them.
      blob_attr *ptb[kPolicyLen];
      if (blobmsg_parse(kPolicy, kPolicyLen, ptb, blob_data(a), static_cast<unsigned int>(blob_len(a))) == 0)
        for (blob_attr *slot : ptb)
          if (slot) use_value(slot);
      format_ok(blobmsg_format_json(a, true));
      blob_attr *pos;
      size_t rem;
      blob_for_each_attr(pos, a, rem) walk_blobmsg(pos, rem, 1);
    }
  }
  check(found == 0, "blob_parse_untrusted count differs from the slots");

  // The bytes as a bare blobmsg list (a payload of `size` bytes).
  blob_attr *ptb[kPolicyLen];
  if (blobmsg_parse(kPolicy, kPolicyLen, ptb, size ? buf : nullptr, static_cast<unsigned int>(size)) == 0)
    for (blob_attr *slot : ptb)
      if (slot) use_value(slot);
  blob_attr *atb[kArrayPolicyLen];
  int parsed =
      blobmsg_parse_array(kArrayPolicy, kArrayPolicyLen, atb, size ? buf : nullptr, static_cast<unsigned int>(size));
  check_array_slots(atb, parsed, buf, size);

  if (size >= sizeof(blob_attr)) {
    // Children walked within the received size, whatever attr claims.
    blob_attr *pos;
    size_t rem;
    blob_for_each_attr_len(pos, attr, size, rem) {
      sink = blob_id(pos) + blob_is_extended(pos);
      walk_blobmsg(pos, rem, 1);
    }
    // The attribute itself as a blobmsg value.
    walk_blobmsg(attr, size, 0);

    // Once its own length is known to fit, the trusting readers too.
    if (blob_raw_len(attr) <= size) {
      blob_attr *ttb[14];
      check(blob_parse(attr, ttb, kMessagePolicy, 14) == blob_parse_untrusted(attr, size, tb, kMessagePolicy, 14),
            "blob_parse and blob_parse_untrusted differ");
      check(memcmp(tb, ttb, sizeof tb) == 0, "blob_parse and blob_parse_untrusted fill differently");
      blob_for_each_attr(pos, attr, rem) sink = blob_pad_len(pos);
      sink = blobmsg_check_attr(attr, true);
      format_ok(blobmsg_format_json(attr, true));
      format_ok(blobmsg_format_json_indent(attr, true, 0));
      format_ok(blobmsg_format_json(attr, false));
      if (blob_raw_len(attr) >= sizeof(blob_attr)) {
        blob_attr *copy = blob_memdup(attr);
        check(copy && blob_attr_equal(copy, attr), "blob_memdup copy differs");
        free(copy);
      }
    }
  }
  free(buf);
  return 0;
}
