// YAML->JSON and JSON->YAML throughput on a ~10 MB multi-document stream of Kubernetes objects:
// src/yaml against yaml-cpp (with the same scalar resolution on its side), in one run, with the
// ratios printed at the end; then YAML->JSON against its limit, libfyaml's raw event parse of the
// same stream with the same flags (raw_parse.c), the two alternating for --rounds=N rounds (default
// 20), fastest and median of each.
//   build/bench/yaml/yaml_bench [--rounds=N] [benchmark flags]
//   build/bench/yaml/yaml_bench --write-stream=FILE   writes the stream (for yaml_raw_parse FILE)

#include <benchmark/benchmark.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "raw_parse.h"
#include "yaml/scalar.h"
#include "yaml/yaml.h"

namespace {

using nlohmann::json;

// The result depends on i alone, so each run builds the same stream. Strings such as "3", "true"
// and "0.75" would read as other types if left plain, so they must be quoted in the YAML to come
// back as strings.
json make_object(int i) {
  std::string name = "app-" + std::to_string(i);
  json labels = {{"app.kubernetes.io/name", name},
                 {"app.kubernetes.io/part-of", "shop"},
                 {"tier", i % 2 ? "backend" : "frontend"}};
  // The kind cycles by three while the tier label alternates by two: i = 4 gives a ConfigMap
  // labelled frontend.
  switch (i % 3) {
    case 0: {
      json containers = json::array();
      for (int c = 0; c < 2; ++c) {
        containers.push_back({
            {"name", name + "-c" + std::to_string(c)},
            {"image", "registry.example.com/shop/" + name + ":1." + std::to_string(i % 40) + ".0"},
            {"args", {"--port=8080", "--log-level=info", "--config=/etc/app/config.yaml"}},
            {"env",
             {{{"name", "MODE"}, {"value", "production"}},
              {{"name", "REPLICAS"}, {"value", "3"}},
              {{"name", "ENABLED"}, {"value", "true"}}}},
            {"ports", {{{"containerPort", 8080}, {"protocol", "TCP"}, {"name", "http"}}}},
            {"resources",
             {{"limits", {{"cpu", "500m"}, {"memory", "256Mi"}}},
              {"requests", {{"cpu", "100m"}, {"memory", "128Mi"}}}}},
            {"readinessProbe",
             {{"httpGet", {{"path", "/healthz"}, {"port", 8080}}},
              {"initialDelaySeconds", 5},
              {"periodSeconds", 10}}},
        });
      }
      return {{"apiVersion", "apps/v1"},
              {"kind", "Deployment"},
              {"metadata",
               {{"name", name},
                {"namespace", "shop"},
                {"labels", labels},
                {"annotations", {{"deployment.kubernetes.io/revision", "7"}}},
                {"creationTimestamp", nullptr}}},
              {"spec",
               {{"replicas", 3},
                {"selector", {{"matchLabels", labels}}},
                {"template",
                 {{"metadata", {{"labels", labels}}},
                  {"spec", {{"containers", containers}, {"serviceAccountName", name + "-sa"}}}}}}}};
    }
    case 1:
      // The config.yaml value contains line breaks, which puts a multi-line string into the stream
      // beside the short scalars.
      return {{"apiVersion", "v1"},
              {"kind", "ConfigMap"},
              {"metadata", {{"name", name + "-config"}, {"namespace", "shop"}, {"labels", labels}}},
              {"data",
               {{"config.yaml",
                 "server:\n  port: 8080\n  timeout: 30s\nfeatures:\n  - search\n  - cart\n"},
                {"LOG_LEVEL", "info"},
                {"MAX_CONNECTIONS", "100"},
                {"ratio", "0.75"}}}};
    default:
      return {{"apiVersion", "v1"},
              {"kind", "Service"},
              {"metadata", {{"name", name}, {"namespace", "shop"}, {"labels", labels}}},
              {"spec",
               {{"type", "ClusterIP"},
                {"selector", labels},
                {"ports",
                 {{{"name", "http"}, {"port", 80}, {"targetPort", 8080}, {"protocol", "TCP"}},
                  {{"name", "metrics"}, {"port", 9090}, {"targetPort", 9090}}}}}}};
  }
}

// The same data in two forms: objects feeds the emit benchmarks and gives the expected document
// count, stream feeds the parse benchmarks.
struct Corpus {
  std::vector<json> objects;
  std::string stream;
};

// Built once, on the first call, and shared from then on. The benchmarks call it before their
// timed loops, so building is never part of a measurement.
const Corpus& corpus() {
  static const Corpus built = [] {
    Corpus c;
    // The size is tested before each object is added, so the stream ends at or just past
    // 10,485,760 bytes, always with a whole document.
    for (int i = 0; c.stream.size() < 10 * 1024 * 1024; ++i) {
      c.objects.push_back(make_object(i));
      c.stream += "---\n" + yaml::emit(c.objects.back());
    }
    return c;
  }();
  return built;
}

// yaml-cpp node -> JSON, resolving plain scalars as src/yaml does.
json to_json(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Map: {
      json o = json::object();
      // Keys are taken as text and not resolved, because JSON keys are strings: a plain key 1
      // becomes "1".
      for (const auto& kv : n) o[kv.first.Scalar()] = to_json(kv.second);
      return o;
    }
    case YAML::NodeType::Sequence: {
      json a = json::array();
      for (const auto& item : n) a.push_back(to_json(item));
      return a;
    }
    case YAML::NodeType::Scalar: {
      const std::string& s = n.Scalar();
      // yaml-cpp gives non-plain scalars the tag "!". They stay strings whatever they look like: a
      // quoted "3" is returned here, while a plain 3 goes on to become an integer.
      if (n.Tag() == "!") return s;  // quoted
      switch (yaml::detail::classify_plain(s)) {
        case yaml::detail::PlainType::null_value:
          return nullptr;
        case yaml::detail::PlainType::boolean:
          // classify_plain has already settled that the text is a boolean, so the first letter is
          // enough to tell true from false.
          return s[0] == 't' || s[0] == 'T';
        case yaml::detail::PlainType::integer: {
          json v;
          yaml::detail::parse_int(s, v);
          return v;
        }
        case yaml::detail::PlainType::floating: {
          double d = 0;
          yaml::detail::parse_float(s, d);
          return d;
        }
        default:
          return s;
      }
    }
    default:
      return nullptr;
  }
}

// Walks the JSON value recursively and writes into one shared emitter, which keeps track of the
// nesting; each Begin therefore needs its matching End after the children.
void to_yaml(YAML::Emitter& out, const json& j) {
  switch (j.type()) {
    case json::value_t::object:
      out << YAML::BeginMap;
      for (const auto& [k, v] : j.items()) {
        out << YAML::Key << k << YAML::Value;
        to_yaml(out, v);
      }
      out << YAML::EndMap;
      break;
    case json::value_t::array:
      out << YAML::BeginSeq;
      for (const auto& v : j) to_yaml(out, v);
      out << YAML::EndSeq;
      break;
    case json::value_t::string:
      // Taken by reference so that no string copy is charged to yaml-cpp's time.
      out << j.get_ref<const std::string&>();
      break;
    case json::value_t::boolean:
      out << j.get<bool>();
      break;
    case json::value_t::number_integer:
      out << j.get<int64_t>();
      break;
    case json::value_t::number_unsigned:
      // Kept apart from the signed case so that values above the int64_t maximum are written
      // unchanged.
      out << j.get<uint64_t>();
      break;
    case json::value_t::number_float:
      out << j.get<double>();
      break;
    default:
      out << YAML::Null;
  }
}

void BM_YamlToJson_Ours(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    // docs lives inside the loop, so freeing the documents counts in this time, unlike in
    // side_by_side.
    std::vector<json> docs = yaml::parse_all(c.stream);
    benchmark::DoNotOptimize(docs.data());
    // A lost or extra document would make the speed meaningless. The error also keeps the run out
    // of RatioReporter's figures.
    if (docs.size() != c.objects.size()) state.SkipWithError("wrong document count");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.stream.size()));
}

void BM_YamlToJson_YamlCpp(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    std::vector<json> docs;
    // LoadAll builds the node trees of the whole stream and to_json then converts them; both are
    // timed, so the work ends in the same json values as in the other parse benchmark.
    for (const YAML::Node& n : YAML::LoadAll(c.stream)) docs.push_back(to_json(n));
    benchmark::DoNotOptimize(docs.data());
    if (docs.size() != c.objects.size()) state.SkipWithError("wrong document count");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.stream.size()));
}

void BM_YamlEvents_Raw(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    long events = yaml_raw_parse(c.stream.data(), c.stream.size());
    benchmark::DoNotOptimize(events);
    if (events < 0) state.SkipWithError("the stream did not parse");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.stream.size()));
}

void BM_JsonToYaml_Ours(benchmark::State& state) {
  const Corpus& c = corpus();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out;
    for (const json& j : c.objects) {
      out += "---\n";
      out += yaml::emit(j);
    }
    // Throughput here is counted over the text produced, since the input is a set of objects with
    // no byte size of its own.
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_JsonToYaml_YamlCpp(benchmark::State& state) {
  const Corpus& c = corpus();
  size_t bytes = 0;
  for (auto _ : state) {
    // A single emitter takes all the documents, with BeginDoc starting each one, so the result is
    // one multi-document text.
    YAML::Emitter out;
    for (const json& j : c.objects) {
      out << YAML::BeginDoc;
      to_yaml(out, j);
    }
    bytes = out.size();
    benchmark::DoNotOptimize(out.c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// RatioReporter divides the reported times by 1000, so these registrations must keep the
// millisecond unit.
BENCHMARK(BM_YamlToJson_Ours)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_YamlToJson_YamlCpp)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_YamlEvents_Raw)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_JsonToYaml_Ours)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_JsonToYaml_YamlCpp)->Unit(benchmark::kMillisecond)->MinTime(2);

// Keeps each benchmark's time per iteration (of the 10 MB stream) for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(OO_Tabular) {}
  std::map<std::string, double> seconds;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      // Failed runs and aggregates such as a mean over repetitions are left out. With repetitions,
      // the last one stored replaces those before it.
      if (!r.error_occurred && r.run_type == Run::RT_Iteration) {
        std::string name = r.benchmark_name();
        // Settings such as the minimum time are appended to the name after a slash. Cutting there
        // leaves the bare function name that main looks up; a name without a slash is kept whole.
        // A time of 250 ms is stored as 0.25.
        seconds[name.substr(0, name.find('/'))] = r.GetAdjustedRealTime() / 1e3;  // ms -> s
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

// Both figures need at least one entry; main ensures this by refusing fewer than one round.
struct Times {
  std::vector<double> seconds;
  double min() const { return *std::min_element(seconds.begin(), seconds.end()); }
  // Sorts in place, so the order of the rounds is lost after the first call. For an even count it
  // takes the upper of the two middle values: with 20 entries, index 10, the eleventh smallest.
  double median() {
    std::sort(seconds.begin(), seconds.end());
    return seconds[seconds.size() / 2];
  }
};

template <typename Work>
double seconds_of(Work&& work) {
  auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// YAML->JSON against the raw event parse, alternating (the order swapped every round) so that
// both see the same machine.
bool side_by_side(int rounds) {
  const Corpus& c = corpus();
  Times ours;
  Times raw;
  bool ok = true;
  // The documents are freed after the clock stops: the parse is timed, as for the raw parse.
  auto run_ours = [&] {
    std::vector<json> docs;
    ours.seconds.push_back(seconds_of([&] { docs = yaml::parse_all(c.stream); }));
    // Checked after the clock has stopped. Once false, ok stays false for the remaining rounds.
    ok = ok && docs.size() == c.objects.size();
  };
  auto run_raw = [&] {
    // After a failure the && skips the raw parse, so the time recorded is meaningless; the check
    // of ok below returns before it is used.
    raw.seconds.push_back(
        seconds_of([&] { ok = ok && yaml_raw_parse(c.stream.data(), c.stream.size()) > 0; }));
  };
  for (int i = 0; i < rounds; ++i) {
    if (i % 2 == 0) {
      run_ours();
      run_raw();
    } else {
      run_raw();
      run_ours();
    }
  }
  if (!ok) {
    std::fprintf(stderr, "yaml_bench: a parse of the stream failed\n");
    return false;
  }
  // Each round's two parses ran back to back, so their ratio is the least disturbed by the
  // machine's changing speed.
  Times ratios;
  // Entry i of both lists belongs to the same round, as each round adds one to each. This must run
  // before median() sorts either list, or the pairs would mix rounds.
  for (size_t i = 0; i < ours.seconds.size(); ++i) {
    ratios.seconds.push_back(ours.seconds[i] / raw.seconds[i]);
  }
  double mb = c.stream.size() / 1e6;
  double ours_min = ours.min(), ours_median = ours.median();
  double raw_min = raw.min(), raw_median = raw.median();
  std::printf("YAML->JSON against libfyaml's raw event parse, %d rounds side by side:\n", rounds);
  std::printf("  ours  min %7.1f ms (%5.1f MB/s)  median %7.1f ms (%5.1f MB/s)\n", ours_min * 1e3,
              mb / ours_min, ours_median * 1e3, mb / ours_median);
  std::printf("  raw   min %7.1f ms (%5.1f MB/s)  median %7.1f ms (%5.1f MB/s)\n", raw_min * 1e3,
              mb / raw_min, raw_median * 1e3, mb / raw_median);
  // The first two figures divide separate summaries, the last two summarize the ratios within
  // rounds. With ours at 100 and 90 ms and raw at 50 and 60 ms, the first minimum is 90/50 = 1.80,
  // the per-round one 90/60 = 1.50.
  std::printf("  ours/raw time: min %.2fx, median %.2fx; per round: min %.2fx, median %.2fx\n",
              ours_min / raw_min, ours_median / raw_median, ratios.min(), ratios.median());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Takes the library's own flags out of argv. It has to come before the loop, which refuses any
  // argument it does not know.
  benchmark::Initialize(&argc, argv);
  int rounds = 20;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with("--write-stream=")) {
      std::string path(arg.substr(15));
      std::ofstream out(path, std::ios::binary);
      out << corpus().stream;
      // Closing flushes the buffered rest, so the test that follows also catches a write that
      // fails only then, as on a full disk.
      out.close();
      if (!out) {
        std::fprintf(stderr, "yaml_bench: cannot write %s\n", path.c_str());
        return 1;
      }
      return 0;
    }
    if (arg.starts_with("--rounds=")) {
      rounds = std::atoi(argv[i] + 9);
      // atoi returns 0 for text that is not a number, so the lower bound refuses that too.
      if (rounds < 1 || rounds > 1000) {
        std::fprintf(stderr, "yaml_bench: --rounds must be 1 to 1000\n");
        return 2;
      }
      continue;
    }
    std::fprintf(stderr, "yaml_bench: unknown argument %s\n", argv[i]);
    return 2;
  }
  // The first use of corpus() in a benchmark run, so the stream is built here, before any
  // benchmark starts.
  std::printf("stream: %.1f MB, %zu documents\n", corpus().stream.size() / 1e6,
              corpus().objects.size());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ratio = [&](const char* what, const std::string& ours, const std::string& peer) {
    auto a = reporter.seconds.find(ours);
    auto b = reporter.seconds.find(peer);
    // A benchmark that was filtered out on the command line or ended in an error has no entry, and
    // its comparison is then left out.
    if (a == reporter.seconds.end() || b == reporter.seconds.end()) return;
    double mb = corpus().stream.size() / 1e6;
    // Both speeds use the corpus size, also for JSON->YAML, so they differ only by time. With 0.1
    // s for ours and 0.8 s for the peer, the factor is 8.00.
    std::printf("%s: ours %.1f MB/s, yaml-cpp %.1f MB/s, ours is %.2fx as fast\n", what,
                mb / a->second, mb / b->second, b->second / a->second);
  };
  ratio("YAML->JSON", "BM_YamlToJson_Ours", "BM_YamlToJson_YamlCpp");
  ratio("JSON->YAML", "BM_JsonToYaml_Ours", "BM_JsonToYaml_YamlCpp");
  benchmark::Shutdown();
  // Runs whatever benchmark filter was given, and alone decides the exit status at this point.
  return side_by_side(rounds) ? 0 : 1;
}
