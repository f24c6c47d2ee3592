#include "output_toggle.h"

#include <stdio.h>

#include "dio_lines.h"

namespace {

// A one-shot timer that has fired is silent for good: drop it rather than keep
// its descriptor open until shutdown.
void toggle_give_up(timer_entry *entry)
{
    if (entry->periodic != 1)
        timer_remove(entry);
    fflush(stdout);
}

} // namespace

void toggle_output_cb(timer_entry *entry, void *)
{
    puts("Toggling DO......");

    gpiod_line *line = dio_lines.do_line.load(std::memory_order_acquire);
    if (!line) {
        puts("Error: Output line not initialized");
        toggle_give_up(entry);
        return;
    }

    int current = gpiod_line_get_value(line);
    if (current < 0) {
        perror("Failed to read current DO value");
        toggle_give_up(entry);
        return;
    }
    printf("Current value: %d\n", current);

    if (dio_output_set(line, current == 0 ? 1 : 0, DIO_CAUSE_TIMER) < 0) {
        perror("Failed to set DO value");
        toggle_give_up(entry);
        return;
    }
    printf("Toggled value: %d\n", gpiod_line_get_value(line));

    timer_remove(entry);
    fflush(stdout);
}
