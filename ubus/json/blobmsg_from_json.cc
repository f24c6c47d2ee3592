// JSON (json-c objects) to blobmsg.
extern "C" {
#include <libubox/blobmsg_json.h>
}

#include <stdint.h>

#include <json-c/json.h>

namespace {

bool add_array(struct blob_buf *b, json_object *array) {
  size_t n = json_object_array_length(array);
  for (size_t i = 0; i < n; i++) {
    if (!blobmsg_add_json_element(b, nullptr, json_object_array_get_idx(array, i))) return false;
  }
  return true;
}

bool add_integer(struct blob_buf *b, const char *name, json_object *obj) {
  int64_t v = json_object_get_int64(obj);
  if (v >= INT32_MIN && v <= INT32_MAX)
    return blobmsg_add_u32(b, name, static_cast<uint32_t>(static_cast<int32_t>(v))) == 0;
  return blobmsg_add_u64(b, name, static_cast<uint64_t>(v)) == 0;
}

}  // namespace

extern "C" {

bool blobmsg_add_object(struct blob_buf *b, json_object *obj) {
  if (!json_object_is_type(obj, json_type_object)) return false;
  struct json_object_iterator it = json_object_iter_begin(obj);
  struct json_object_iterator end = json_object_iter_end(obj);
  for (; !json_object_iter_equal(&it, &end); json_object_iter_next(&it)) {
    if (!blobmsg_add_json_element(b, json_object_iter_peek_name(&it), json_object_iter_peek_value(&it))) return false;
  }
  return true;
}

bool blobmsg_add_json_element(struct blob_buf *b, const char *name, json_object *obj) {
  if (!obj) return blobmsg_add_field(b, BLOBMSG_TYPE_UNSPEC, name, nullptr, 0) == 0;

  switch (json_object_get_type(obj)) {
    case json_type_object: {
      void *cookie = blobmsg_open_table(b, name);
      if (!cookie) return false;
      bool ok = blobmsg_add_object(b, obj);
      blobmsg_close_table(b, cookie);
      return ok;
    }
    case json_type_array: {
      void *cookie = blobmsg_open_array(b, name);
      if (!cookie) return false;
      bool ok = add_array(b, obj);
      blobmsg_close_array(b, cookie);
      return ok;
    }
    case json_type_string:
      return blobmsg_add_string(b, name, json_object_get_string(obj)) == 0;
    case json_type_boolean:
      return blobmsg_add_u8(b, name, json_object_get_boolean(obj) ? 1 : 0) == 0;
    case json_type_int:
      return add_integer(b, name, obj);
    case json_type_double:
      return blobmsg_add_double(b, name, json_object_get_double(obj)) == 0;
    case json_type_null:
      return blobmsg_add_field(b, BLOBMSG_TYPE_UNSPEC, name, nullptr, 0) == 0;
  }
  return false;
}

bool blobmsg_add_json_from_string(struct blob_buf *b, const char *str) {
  json_object *obj = json_tokener_parse(str);
  if (!obj) return false;
  bool ok = json_object_is_type(obj, json_type_object) && blobmsg_add_object(b, obj);
  json_object_put(obj);
  return ok;
}

bool blobmsg_add_json_from_file(struct blob_buf *b, const char *file) {
  json_object *obj = json_object_from_file(file);
  if (!obj) return false;
  bool ok = json_object_is_type(obj, json_type_object) && blobmsg_add_object(b, obj);
  json_object_put(obj);
  return ok;
}

}  // extern "C"
