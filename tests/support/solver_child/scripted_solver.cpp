// A stand-in for the separate solver executable whose every argument is one step of a
// script, so that the tests of the transport can make it say anything:
//   out=TEXT, err=TEXT   write TEXT (escapes \n \r \\ \xHH) to standard output / error
//   fill=N               write N bytes "a" to standard output, with no line feed
//   errfill=N            write "x", then N times "é" and a line feed to standard error
//   env=NAME             write "NAME=value" (or "NAME unset") and a line feed to standard error
//   count-steps=MS       count the "step" lines arriving within MS milliseconds, then
//                        report the count as the step of a "UI_BATCH" line
//   wait                 read standard input until it ends
//   exit=N               exit with code N
// The arguments of a real run are refused.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

std::string unescape(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char c = text[++i];
        if (c == 'n') {
            out += '\n';
        } else if (c == 'r') {
            out += '\r';
        } else if (c == 'x' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

void put(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) std::exit(4);
        done += static_cast<std::size_t>(n);
    }
}

int count_steps(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::string seen;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd entry{.fd = 0, .events = POLLIN, .revents = 0};
        if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[256];
        const ssize_t n = ::read(0, buffer, sizeof buffer);
        if (n <= 0) break;
        seen.append(buffer, static_cast<std::size_t>(n));
    }
    int count = 0;
    for (std::size_t at = seen.find("step\n"); at != std::string::npos; at = seen.find("step\n", at + 1)) ++count;
    return count;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const std::size_t eq = arg.find('=');
        const std::string_view name = arg.substr(0, eq);
        const std::string_view value = eq == std::string_view::npos ? std::string_view() : arg.substr(eq + 1);
        if (name == "out") {
            put(1, unescape(value));
        } else if (name == "err") {
            put(2, unescape(value));
        } else if (name == "fill") {
            put(1, std::string(std::stoul(std::string(value)), 'a'));
        } else if (name == "errfill") {
            std::string line = "x";
            for (unsigned long k = std::stoul(std::string(value)); k > 0; --k) line += "\xc3\xa9";
            put(2, line + "\n");
        } else if (name == "env") {
            const char* set = std::getenv(std::string(value).c_str());
            put(2, std::string(value) + (set ? "=" + std::string(set) : std::string(" unset")) + "\n");
        } else if (name == "count-steps") {
            put(1, "UI_BATCH " + std::to_string(count_steps(std::stoi(std::string(value)))) + " 0 0 0 0\n");
        } else if (name == "wait") {
            char buffer[256];
            while (::read(0, buffer, sizeof buffer) > 0) {
            }
        } else if (name == "exit") {
            return std::stoi(std::string(value));
        } else {
            put(2, "unknown script step: " + std::string(arg) + "\n");
            return 3;
        }
    }
    return 0;
}
