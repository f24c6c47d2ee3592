/* The libubox headers are C API headers: this unit keeps them valid C. */
#include <libubox/blobmsg_json.h>
#include <libubox/list.h>
#include <libubox/uloop.h>
#include <libubox/utils.h>

#include "c_headers.h"

struct item {
  struct list_head list;
  int value;
};

/* __ARG_MAX stays last because its value, 2 here, sizes both the policy table and tb. */
enum { ARG_MSG, ARG_N, __ARG_MAX };

static const struct blobmsg_policy arg_policy[__ARG_MAX] = {
    [ARG_MSG] = {.name = "msg", .type = BLOBMSG_TYPE_STRING},
    [ARG_N] = {.name = "n", .type = BLOBMSG_TYPE_INT32},
};

int c_headers_roundtrip(void) {
  struct blob_buf b = {0};
  struct blob_attr *tb[__ARG_MAX], *cur;
  struct item items[3], *it, *next;
  LIST_HEAD(head);
  size_t rem;
  int sum = 0, i;

  for (i = 0; i < 3; i++) {
    items[i].value = i + 1;
    list_add_tail(&items[i].list, &head);
  }
  list_for_each_entry_safe(it, next, &head, list) {
    sum += it->value;
    list_del(&it->list);
  }

  blobmsg_buf_init(&b);
  blobmsg_add_string(&b, "msg", "hi");
  blobmsg_add_u32(&b, "n", 40);
  if (blobmsg_parse(arg_policy, ARRAY_SIZE(arg_policy), tb, blob_data(b.head), blob_len(b.head)) == 0 && tb[ARG_N])
    sum += (int)blobmsg_get_u32(tb[ARG_N]);
  blobmsg_for_each_attr(cur, b.head, rem) sum += blobmsg_type(cur) == BLOBMSG_TYPE_STRING;
  blob_buf_free(&b);
  return sum + (ULOOP_READ | ULOOP_WRITE) - 3;
}
