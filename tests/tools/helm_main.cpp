// Stand-in `helm`: "template NAME CHART --namespace NS --include-crds [--kube-version V]
// [--api-versions LIST] [--values FILE]...". See README.md.

#include <filesystem>
#include <regex>

#include "standin_support.h"
#include "yaml/yaml.h"

namespace fs = std::filesystem;
using standin::fail;
using standin::Json;

namespace {

// Lays one values tree over another, and the later one wins. Mappings are merged key by key,
// anything else is replaced whole, lists included: {a: {x: 1, y: 2}} with {a: {y: 3}} gives {a:
// {x: 1, y: 3}}.
void merge(Json& into, const Json& from) {
  if (into.is_object() && from.is_object()) {
    for (const auto& [k, v] : from.items()) {
      if (into.contains(k))
        merge(into[k], v);
      else
        into[k] = v;
    }
    return;
  }
  into = from;
}

// Strings go in as they are, since dump() would put quotes around them; other values use their
// JSON form.
std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// "{{ .Values.a.b }}", "{{ .Release.Name }}", "{{ .Release.Namespace }}", "{{ .Chart.Name }}",
// "{{ .Chart.Version }}", "{{ .Capabilities.KubeVersion.Version }}" and
// "{{ .Capabilities.APIVersions }}" (the list joined by ",").
std::string render(const std::string& text, const Json& scope, const std::string& file) {
  static const std::regex expr(R"(\{\{-?\s*\.([A-Za-z0-9_.]+)\s*-?\}\})");
  std::string out;
  std::size_t last = 0;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), expr); it != std::sregex_iterator();
       ++it) {
    out += text.substr(last, it->position() - last);
    const Json* v = &scope;
    std::string path = (*it)[1].str();
    std::size_t start = 0;
    // Walks the dotted path down from the scope, so ".Values.a.b" takes three steps. A missing key
    // stops the run instead of rendering as empty text.
    while (true) {
      auto dot = path.find('.', start);
      std::string key =
          path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
      if (!v->is_object() || !v->contains(key)) fail(file + ": " + path + " is not defined");
      v = &(*v)[key];
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    out += v->is_array() ? [&] {
      std::string joined;
      for (const auto& e : *v) joined += (joined.empty() ? "" : ",") + text_of(e);
      return joined;
    }()
                         : text_of(*v);
    last = it->position() + it->length();
  }
  out += text.substr(last);
  // The pattern matches plain references alone, so conditions, loops and pipelines are still in
  // the text here and are refused. The test looks at the finished output, so a value that itself
  // contains "{{" is refused too.
  if (out.find("{{") != std::string::npos) fail(file + ": template action not understood");
  return out;
}

int helm_main(const std::vector<std::string>& args) {
  if (args.size() < 3 || args[0] != "template") fail("expected: template NAME CHART ...");
  std::string name = args[1];
  std::string chart = args[2];
  std::string ns;
  bool include_crds = false;
  std::string kube_version = "v1.20.0";
  std::vector<std::string> api_versions;
  std::vector<std::string> values_files;
  for (std::size_t i = 3; i < args.size(); ++i) {
    const auto& a = args[i];
    // Moves the loop's own index on, so the value is not read as a flag in the next round. The
    // reference a still names the flag.
    auto next = [&]() -> const std::string& {
      if (i + 1 >= args.size()) fail("flag " + a + " needs a value");
      return args[++i];
    };
    if (a == "--namespace")
      ns = next();
    else if (a == "--include-crds")
      include_crds = true;
    else if (a == "--kube-version")
      kube_version = next();
    else if (a == "--api-versions") {
      std::string list = next();
      std::size_t start = 0;
      // Splits at commas and drops empty items, so "v1,,apps/v1" gives two. After a trailing comma
      // start equals the size, where substr still returns "".
      while (start <= list.size()) {
        auto comma = list.find(',', start);
        std::string item =
            list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (!item.empty()) api_versions.push_back(item);
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    } else if (a == "--values")
      values_files.push_back(next());
    else
      fail("unknown argument " + a);
  }
  fs::path dir(chart);
  if (!fs::is_regular_file(dir / "Chart.yaml")) fail("no Chart.yaml in " + chart);
  Json chart_doc = yaml::parse(standin::read_file((dir / "Chart.yaml").string()));
  // Starts as an empty mapping and stays one when values.yaml is absent or empty, so there is
  // always a mapping to merge into.
  Json values = Json::object();
  if (fs::is_regular_file(dir / "values.yaml")) {
    Json defaults = yaml::parse(standin::read_file((dir / "values.yaml").string()));
    if (defaults.is_object()) values = defaults;
  }
  for (const auto& vf : values_files) {
    std::string text = vf == "-" ? standin::read_stdin() : standin::read_file(vf);
    Json doc = yaml::parse(text);
    // An empty values file is skipped, because merging null would replace all the values gathered
    // so far. Files are applied in command-line order over the chart's defaults.
    if (!doc.is_null()) {
      if (!doc.is_object()) fail(vf + ": values must be a mapping");
      merge(values, doc);
    }
  }
  // "1.27.0" and "v1.27.0" both reach the templates as "v1.27.0".
  std::string v = kube_version.starts_with("v") ? kube_version : "v" + kube_version;
  Json scope = {
      {"Values", values},
      {"Release", {{"Name", name}, {"Namespace", ns}}},
      {"Chart",
       {{"Name", chart_doc.value("name", "")}, {"Version", chart_doc.value("version", "")}}},
      {"Capabilities", {{"KubeVersion", {{"Version", v}}}, {"APIVersions", api_versions}}}};
  std::string chart_name = chart_doc.value("name", "chart");
  std::string out;
  auto emit_dir = [&](const std::string& sub, bool templated) {
    if (!fs::is_directory(dir / sub)) return;
    for (const auto& rel : standin::list_files((dir / sub).string())) {
      // Other files in the directory, such as notes or helper templates, are neither rendered nor
      // printed.
      if (!rel.ends_with(".yaml") && !rel.ends_with(".yml")) continue;
      std::string text = standin::read_file((dir / sub / rel).string());
      std::string source = chart_name + "/" + sub + "/" + rel;
      if (templated) text = render(text, scope, source);
      out += "---\n# Source: " + source + "\n" + text;
      // Without the closing newline the next file's "---" would be joined to this file's last
      // line.
      if (!out.ends_with("\n")) out += "\n";
    }
  };
  // CRDs come before the templates and are copied without rendering, so braces in them are left
  // alone.
  if (include_crds) emit_dir("crds", false);
  emit_dir("templates", true);
  // Printed in one go after all files are rendered, so a template that fails leaves no partial
  // output from here.
  std::fputs(out.c_str(), stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return standin::run_main("helm", argc, argv, helm_main); }
