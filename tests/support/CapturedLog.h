#pragma once
// Captures log lines for the lifetime of the object (any thread may log).

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/log/Log.h"

namespace kovrel::test {

struct LogLine {
    int level;
    std::string tag;
    std::string text;
};

class CapturedLog {
public:
    explicit CapturedLog(int level = kLogVerbose) : saved_sink_(log_sink), saved_level_(get_log_level()) {
        Lines().clear();
        Failing().clear();
        log_sink = &Capture;
        log_level.store(level);
    }
    ~CapturedLog() {
        log_sink = saved_sink_;
        log_level.store(saved_level_);
    }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    std::vector<LogLine> lines() const {
        std::lock_guard<std::mutex> lock(Mutex());
        return Lines();
    }
    // Every line so far as "level tag: text".
    std::vector<std::string> Captured() const {
        std::vector<std::string> texts;
        for (const auto& line : lines())
            texts.push_back(std::to_string(line.level) + " " + line.tag + ": " + line.text);
        return texts;
    }
    // Lines at `level` whose text contains `part`.
    size_t Count(int level, const std::string& part) const {
        size_t count = 0;
        for (const auto& line : lines())
            if (line.level == level && line.text.find(part) != std::string::npos) ++count;
        return count;
    }
    // Summaries ("SUBJECT: REASON: repeated N times") at `level` of `subject`.
    size_t CountSummaries(int level, const std::string& subject) const {
        size_t count = 0;
        for (const auto& line : lines())
            if (line.level == level && line.text.find(subject + ": ") != std::string::npos &&
                line.text.find(": repeated ") != std::string::npos)
                ++count;
        return count;
    }
    // The text of every line at `level` or more urgent, one per line.
    std::string TextAtOrBelow(int level) const {
        std::string text;
        for (const auto& line : lines())
            if (line.level <= level) text += line.text + "\n";
        return text;
    }
    // The next line that contains `part` is captured and then throws, as a
    // log call that runs out of memory would.
    void FailNextLine(const std::string& part) {
        std::lock_guard<std::mutex> lock(Mutex());
        Failing() = part;
    }
    size_t CountAtOrBelow(int level) const {
        size_t count = 0;
        for (const auto& line : lines())
            if (line.level <= level) ++count;
        return count;
    }

private:
    static std::mutex& Mutex() {
        static std::mutex mutex;
        return mutex;
    }
    static std::vector<LogLine>& Lines() {
        static std::vector<LogLine> lines;
        return lines;
    }
    static std::string& Failing() {
        static std::string part;  // empty: no line fails
        return part;
    }
    static void Capture(int level, const char* tag, const char* text) {
        std::lock_guard<std::mutex> lock(Mutex());
        Lines().push_back({level, tag, text});
        if (Failing().empty() || Lines().back().text.find(Failing()) == std::string::npos) return;
        Failing().clear();
        throw std::runtime_error("the test failed this log line");
    }

    LogSink saved_sink_;
    int saved_level_;
};

}  // namespace kovrel::test
