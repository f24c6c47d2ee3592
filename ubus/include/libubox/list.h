/*
 * Intrusive circular doubly linked list: a list_head sits inside each
 * record and the head of the list is a bare list_head.
 * C API header with plain C declarations, as the router's own: C++ includes
 * it through <libubus.h> or inside extern "C" { }, or fails to link.
 * The *_entry macros need gnu++ for __typeof__ in strict C++ modes.
 */
#ifndef LIBUBOX_LIST_H
#define LIBUBOX_LIST_H

#include <stddef.h>
#include <stdbool.h>

#ifndef container_of
#define container_of(ptr, type, member) ((type *)((char *)(ptr)-offsetof(type, member)))
#endif

#ifndef container_of_safe
#define container_of_safe(ptr, type, member) ((ptr) ? container_of(ptr, type, member) : (type *)NULL)
#endif

struct list_head {
  struct list_head *next;
  struct list_head *prev;
};

#define LIST_HEAD_INIT(name) \
  { &(name), &(name) }
#undef LIST_HEAD
#define LIST_HEAD(name) struct list_head name = LIST_HEAD_INIT(name)

static inline void INIT_LIST_HEAD(struct list_head *list) {
  list->next = list;
  list->prev = list;
}

static inline bool list_empty(const struct list_head *head) { return head->next == head; }

static inline bool list_is_first(const struct list_head *list, const struct list_head *head) {
  return list->prev == head;
}

static inline bool list_is_last(const struct list_head *list, const struct list_head *head) {
  return list->next == head;
}

static inline void _list_del(struct list_head *entry) {
  entry->next->prev = entry->prev;
  entry->prev->next = entry->next;
}

static inline void list_del(struct list_head *entry) {
  _list_del(entry);
  entry->next = entry->prev = NULL;
}

static inline void _list_add(struct list_head *_new, struct list_head *prev, struct list_head *next) {
  next->prev = _new;
  _new->next = next;
  _new->prev = prev;
  prev->next = _new;
}

static inline void list_del_init(struct list_head *entry) {
  _list_del(entry);
  INIT_LIST_HEAD(entry);
}

/* Inserts right after `head` (stack order). */
static inline void list_add(struct list_head *_new, struct list_head *head) { _list_add(_new, head, head->next); }

/* Inserts right before `head`, i.e. at the end (queue order). */
static inline void list_add_tail(struct list_head *_new, struct list_head *head) { _list_add(_new, head->prev, head); }

static inline void list_move(struct list_head *list, struct list_head *head) {
  _list_del(list);
  list_add(list, head);
}

static inline void list_move_tail(struct list_head *entry, struct list_head *head) {
  _list_del(entry);
  list_add_tail(entry, head);
}

static inline void _list_splice(const struct list_head *list, struct list_head *prev, struct list_head *next) {
  struct list_head *first, *last;

  if (list_empty(list)) return;
  first = list->next;
  last = list->prev;
  first->prev = prev;
  prev->next = first;
  last->next = next;
  next->prev = last;
}

static inline void list_splice(const struct list_head *list, struct list_head *head) {
  _list_splice(list, head, head->next);
}

static inline void list_splice_tail(struct list_head *list, struct list_head *head) {
  _list_splice(list, head->prev, head);
}

static inline void list_splice_init(struct list_head *list, struct list_head *head) {
  _list_splice(list, head, head->next);
  INIT_LIST_HEAD(list);
}

static inline void list_splice_tail_init(struct list_head *list, struct list_head *head) {
  _list_splice(list, head->prev, head);
  INIT_LIST_HEAD(list);
}

#define list_entry(ptr, type, field) container_of(ptr, type, field)
#define list_first_entry(ptr, type, field) list_entry((ptr)->next, type, field)
#define list_last_entry(ptr, type, field) list_entry((ptr)->prev, type, field)
#define list_next_entry(pos, member) list_entry((pos)->member.next, __typeof__(*(pos)), member)
#define list_entry_is_h(p, h, field) (&(p)->field == (h))

#define list_for_each(p, head) for (p = (head)->next; p != (head); p = p->next)

#define list_for_each_safe(p, n, head) for (p = (head)->next, n = p->next; p != (head); p = n, n = p->next)

#define list_for_each_prev(p, h) for (p = (h)->prev; p != (h); p = p->prev)

#define list_for_each_prev_safe(p, n, h) for (p = (h)->prev, n = p->prev; p != (h); p = n, n = p->prev)

#define list_for_each_entry(p, h, field)                                 \
  for (p = list_first_entry(h, __typeof__(*p), field); &p->field != (h); \
       p = list_entry(p->field.next, __typeof__(*p), field))

#define list_for_each_entry_continue(p, h, field) \
  for (p = list_next_entry(p, field); &p->field != (h); p = list_next_entry(p, field))

#define list_for_each_entry_safe(p, n, h, field)                                                             \
  for (p = list_first_entry(h, __typeof__(*p), field), n = list_entry(p->field.next, __typeof__(*p), field); \
       &p->field != (h); p = n, n = list_entry(n->field.next, __typeof__(*n), field))

#define list_for_each_entry_reverse(p, h, field)                        \
  for (p = list_last_entry(h, __typeof__(*p), field); &p->field != (h); \
       p = list_entry(p->field.prev, __typeof__(*p), field))

/* Backwards from the entry before p, which must be an entry of h or h's own
 * place (then from the last entry). */
#define list_for_each_entry_continue_reverse(p, h, field)                      \
  for (p = list_entry(p->field.prev, __typeof__(*p), field); &p->field != (h); \
       p = list_entry(p->field.prev, __typeof__(*p), field))

#endif
