// Collects what is written to standard error while it lives.
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace gpiod2_test {

class stderr_capture {
public:
    stderr_capture()
    {
        // Text still buffered belongs to the old stderr, so it goes out before descriptor 2 is
        // swapped.
        fflush(stderr);
        // Non-blocking, so a writer that fills the pipe gets an error instead of hanging a test
        // that reads later.
        if (pipe2(pipe_, O_NONBLOCK | O_CLOEXEC) != 0)
            throw std::runtime_error("pipe2");
        saved_ = dup(2);
        dup2(pipe_[1], 2);
    }

    ~stderr_capture()
    {
        restore();
        close(pipe_[0]);
    }

    stderr_capture(const stderr_capture &) = delete;
    stderr_capture &operator=(const stderr_capture &) = delete;

    // Everything written so far; stops the capture.
    std::string text()
    {
        restore();
        char buf[4096];
        ssize_t n;
        while ((n = read(pipe_[0], buf, sizeof(buf))) > 0)
            text_.append(buf, static_cast<size_t>(n));
        return text_;
    }

private:
    // Runs its body once: saved_ turns -1, so the destructor after text() does nothing here. With
    // both write ends closed, the read loop in text() meets end of file.
    void restore()
    {
        if (saved_ < 0)
            return;
        fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        close(pipe_[1]);
        saved_ = -1;
    }

    int pipe_[2] = {-1, -1};
    int saved_ = -1;
    std::string text_;
};

// What perror(text) prints for error.
inline std::string perror_line(const std::string &text, int error)
{
    return text + ": " + strerror(error) + "\n";
}

} // namespace gpiod2_test
