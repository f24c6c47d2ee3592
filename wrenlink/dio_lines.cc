#include "dio_lines.h"

#include <stdio.h>

dio_line_handles dio_lines = {};
dio_value_cache dio_cache = {};
std::atomic<uint8_t> monitor_running{1};
useconds_t dio_monitor_pause_us = 1000000;

namespace {

constexpr const char *DIO_CHIP_PATH = "/dev/gpiochip0";
constexpr unsigned DIO_OUTPUT_OFFSET = 2;
constexpr unsigned DIO_INPUT_OFFSET = 3;
constexpr const char *DIO_CONSUMER = "sms_gpio";

// Stores a successful read; a failed one keeps the previous value.
void dio_refresh(std::atomic<gpiod_line *> &line, std::atomic<uint16_t> &value)
{
    gpiod_line *handle = line.load(std::memory_order_acquire);
    if (!handle)
        return;
    int read = gpiod_line_get_value(handle);
    if (read >= 0)
        value.store(static_cast<uint16_t>(read), std::memory_order_relaxed);
}

} // namespace

void dio_lines_open(void)
{
    gpiod_chip *chip = gpiod_chip_open(DIO_CHIP_PATH);
    if (!chip) {
        perror("Failed to open gpiochip0");
        return;
    }
    dio_lines.chip.store(chip, std::memory_order_release);

    gpiod_line *output = gpiod_chip_get_line(chip, DIO_OUTPUT_OFFSET);
    if (!output) {
        perror("Failed to get output line on chip0");
        return;
    }
    // Logical 0 at request: the high physical level on an active-low line.
    if (gpiod_line_request_output_flags(output, DIO_CONSUMER, GPIOD_LINE_REQUEST_FLAG_ACTIVE_LOW, 0) < 0)
        perror("Failed to request output line on chip0");
    else
        dio_lines.do_line.store(output, std::memory_order_release);

    // Both lines come from the one chip; the messages name "chip1" all the same.
    gpiod_line *input = gpiod_chip_get_line(chip, DIO_INPUT_OFFSET);
    if (!input) {
        perror("Failed to get input line on chip1");
        return;
    }
    if (gpiod_line_request_input_flags(input, DIO_CONSUMER, GPIOD_LINE_REQUEST_FLAG_ACTIVE_LOW) < 0)
        perror("Failed to request input line on chip1");
    else
        dio_lines.di_line.store(input, std::memory_order_release);
}

void *dio_monitor_thread(void *)
{
    dio_lines_open();
    // A pass that has started runs to its end, pause included, so the thread
    // returns within one pause after the flag is cleared.
    while (monitor_running.load()) {
        dio_refresh(dio_lines.di_line, dio_cache.di_value);
        dio_refresh(dio_lines.do_line, dio_cache.do_value);
        usleep(dio_monitor_pause_us);
    }
    return nullptr;
}

void dio_lines_release(void)
{
    gpiod_line *output = dio_lines.do_line.exchange(nullptr, std::memory_order_acq_rel);
    if (output)
        gpiod_line_release(output);
    gpiod_line *input = dio_lines.di_line.exchange(nullptr, std::memory_order_acq_rel);
    if (input)
        gpiod_line_release(input);
    // Closing the chip also frees its line objects.
    gpiod_chip *chip = dio_lines.chip.exchange(nullptr, std::memory_order_acq_rel);
    if (chip)
        gpiod_chip_close(chip);
}
