// calllog_bench [--calls N] [--reads M] [--dir DIR]
//
// Fills a call log of N calls (default one million) through the call log's own writer, then
// times reads of the first page (50 calls) as the web page asks for them: without a search, by a
// part of a number, by a whole number, by a part of a name (three characters and two), by a text
// no call holds, and a page deep in the log. Prints one line per kind: p50, p99 and max in
// milliseconds over M reads (default 200) of varied texts of that kind. The database is made in
// a temporary directory (or DIR) and removed afterwards.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "server/CallLog.h"

using namespace rv;
using Clock = std::chrono::steady_clock;

namespace {

class TQuietListener final : public IDispatcherEventListener {
 public:
  void DispatcherTrace(TDispatchWorker*, const std::string&) override {}
  void DispatcherError(TDispatchWorker*, const std::string& message) override {
    std::fprintf(stderr, "error: %s\n", message.c_str());
  }
  void DispatcherTerminated(TDispatchWorker*) override {}
};

const char* const kFamily[] = {"山田", "鈴木", "佐藤", "田中", "高橋", "伊藤", "渡辺", "中村"};
const char* const kGiven[] = {"太郎", "花子", "一郎", "美咲", "健太", "陽子", "大輔", "直美"};

std::string NumberOf(std::mt19937& rng) {
  static const char* const kPrefixes[] = {"03", "045", "06", "090", "080", "0120"};
  std::string n = kPrefixes[rng() % std::size(kPrefixes)];
  while (n.size() < 10 + (n[1] == '9' || n[1] == '8' ? 1u : 0u))
    n += static_cast<char>('0' + rng() % 10);
  return n;
}

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
  size_t calls = 1000000;
  size_t reads = 200;
  std::string dir;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--calls") && i + 1 < argc)
      calls = std::strtoull(argv[++i], nullptr, 10);
    else if (!std::strcmp(argv[i], "--reads") && i + 1 < argc)
      reads = std::strtoull(argv[++i], nullptr, 10);
    else if (!std::strcmp(argv[i], "--dir") && i + 1 < argc)
      dir = argv[++i];
    else {
      std::fprintf(stderr, "usage: calllog_bench [--calls N] [--reads M] [--dir DIR]\n");
      return 2;
    }
  }
  // A directory given is kept, and a log already in it is read as it is.
  std::string made;
  if (dir.empty()) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "calllog-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) {
      std::perror("mkdtemp");
      return 1;
    }
    dir = made = tmpl;
  }

  TQuietListener listener;
  TCallLogEnv settings;
  settings.Enabled = true;
  settings.KeepDays = 0;
  settings.MaxCalls = 0;
  TCallLogContext context;
  context.FilePath = dir + "/calls.sqlite";
  context.AdaptorPort = [](int32_t) { return std::string("127.0.0.1:9000"); };
  context.BatchCalls = 5000;
  context.Backlog = 20000;
  auto log = CreateCallLog(&listener, settings, context);

  std::mutex m;
  std::condition_variable cv;
  size_t stored = 0;
  log->Subscribe([&](const TLoggedCall&) {
    std::lock_guard<std::mutex> lock(m);
    ++stored;
    cv.notify_all();
  });

  // One number in twenty has a name; numbers repeat as callers do.
  std::mt19937 rng(1);
  std::vector<std::string> numbers;
  for (size_t i = 0; i < 20000; ++i)
    numbers.push_back(NumberOf(rng));
  size_t present = 0;
  try {
    const auto newest = log->Page(0, 1, "");
    present = newest.empty() ? 0 : static_cast<size_t>(newest[0].Id);
  } catch (const EError&) {
    // not made yet: a new log
  }
  if (present > 0) {
    std::printf("reading the %zu calls already in %s\n", present, context.FilePath.c_str());
    calls = present;
  }
  const auto fillStart = Clock::now();
  for (size_t i = present; i < calls; ++i) {
    const std::string& number = numbers[rng() % numbers.size()];
    std::string name;
    if (rng() % 20 == 0)
      name = std::string(kFamily[rng() % 8]) + kGiven[rng() % 8];
    log->Dispatch(MakeNumberDisplayData(
        {static_cast<int32_t>(i % 2), 2027, 1, 1, 5, 12, 0, ntValidNumber, number}, name));
    if ((i + 1) % 10000 == 0) {
      std::unique_lock<std::mutex> lock(m);
      cv.wait(lock, [&] { return present + stored + 5000 >= i + 1; });
    }
  }
  {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return stored + present >= calls; });
  }
  std::printf("filled %zu calls in %.1f s\n", calls,
              std::chrono::duration<double>(Clock::now() - fillStart).count());

  struct TKind {
    const char* Name;
    std::function<std::vector<TLoggedCall>(size_t n)> Read;
  };
  const auto digits = [&](size_t n, size_t len) {
    const std::string& number = numbers[(n * 7919) % numbers.size()];
    return number.substr(number.size() - len);
  };
  const TKind kinds[] = {
      {"first page, no search", [&](size_t) { return log->Page(0, 50, ""); }},
      {"page 1000 calls deep",
       [&](size_t n) { return log->Page(static_cast<int64_t>(calls - 1000 - n % 1000), 50, ""); }},
      {"number part (4 digits)", [&](size_t n) { return log->Page(0, 50, digits(n, 4)); }},
      {"whole number",
       [&](size_t n) { return log->Page(0, 50, numbers[(n * 7919) % numbers.size()]); }},
      {"name part (3 characters)",
       [&](size_t n) {
         return log->Page(
             0, 50, std::string(kFamily[n % 8]) + std::string(kGiven[(n / 8) % 8]).substr(0, 3));
       }},
      {"name part (2 characters)", [&](size_t n) { return log->Page(0, 50, kFamily[n % 8]); }},
      {"no call holds it (5 digits)",
       [&](size_t n) { return log->Page(0, 50, "99" + std::to_string(100 + n % 900) + "9999"); }},
      {"no call holds it (2 characters)", [&](size_t) { return log->Page(0, 50, "ゑゐ"); }},
      {"one digit", [&](size_t n) { return log->Page(0, 50, std::to_string(n % 10)); }},
      {"one character of a name",
       [&](size_t n) { return log->Page(0, 50, std::string(kGiven[n % 8]).substr(3)); }},
      {"no call holds it (1 character)", [&](size_t) { return log->Page(0, 50, "ゑ"); }},
  };
  std::printf(
      "| read | p50 ms | p99 ms | max ms | calls returned (last) |\n|---|---:|---:|---:|---:|\n");
  for (const TKind& k : kinds) {
    std::vector<double> times;
    size_t returned = 0;
    for (size_t n = 0; n < reads; ++n) {
      const auto t = Clock::now();
      returned = k.Read(n).size();
      times.push_back(Ms(Clock::now() - t));
    }
    std::sort(times.begin(), times.end());
    const auto at = [&](double q) {
      return times[std::min(times.size() - 1,
                            static_cast<size_t>(q * static_cast<double>(times.size())))];
    };
    std::printf("| %s | %.3f | %.3f | %.3f | %zu |\n", k.Name, at(0.5), at(0.99), times.back(),
                returned);
  }
  log->Terminate();
  log->WaitFor();
  log.reset();
  if (!made.empty())
    std::filesystem::remove_all(made);
  return 0;
}
