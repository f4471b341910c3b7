#include "trisk/cmd/tree.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "base/error.h"
#include "base/text.h"
#include "plugin/ui/writer_ui.h"

namespace trisk::cmd {
namespace {

// A resolvable flag value that records when it is resolved.
class RecordingValue : public cli::FlagValue {
 public:
  // The event list is held by reference and must outlive the flag. `on_resolve` runs in the middle
  // of the resolution, so a test can sample the tree's state at that moment.
  RecordingValue(std::vector<std::string>& events, std::function<void()> on_resolve)
      : events_(events), on_resolve_(std::move(on_resolve)) {}
  std::string type() const override { return "string"; }
  std::string string() const override { return value_; }
  void set(std::string_view text) override { value_ = std::string(text); }
  bool resolvable() const override { return true; }
  // The event and the callback come before the throw, so a failed resolution leaves both entries
  // behind: the value "bad" records "resolve bad" and then the sampled tty and debug states.
  void resolve() override {
    events_.push_back("resolve " + value_);
    on_resolve_();
    if (value_ == "bad") throw base::Error("cannot resolve " + value_);
  }

 private:
  std::vector<std::string>& events_;
  std::function<void()> on_resolve_;
  std::string value_;
};

// The registered lambdas capture `this`, so a Fixture has to stay where it was constructed. The
// streams are declared before `ui` because its initializer already uses them.
struct Fixture {
  std::ostringstream out, err;
  std::istringstream in;
  std::shared_ptr<plugin::ui::ConfUI> ui =
      std::make_shared<plugin::ui::ConfUI>(std::make_shared<plugin::ui::WriterUI>(out, err, in));
  cli::CommandPtr root = cli::make_command("package");
  std::shared_ptr<core::TriskOptions> options;
  std::vector<std::string> events;

  // A null `top` registers the single command `leaf`; a given one replaces it. By default, names
  // are positional arguments and the color, json and wait options are off.
  explicit Fixture(core::PackageCommandTreeOpts opts = {"jex", true, false, false, false},
                   RegisterFunc top = nullptr) {
    root->annotations[std::string(cli::kCommandDisplayNameAnnotation)] = "package";
    PackageCommandRegistry registry;
    registry.repository = [](cli::Command& group, const core::PackageCommandTreeOpts&,
                             core::TriskOptions&, core::FlagsFactory&) {
      // Added out of alphabetical order, so the "(add, list)" that GroupsAndRoot expects also
      // proves that the names are sorted.
      for (const char* name : {"list", "add"}) {
        auto c = cli::make_command(name);
        c->annotations[kGroupAnnotation] = kPackageManagementGroup;
        c->run = [](cli::Command&, const cli::Args&) {};
        group.add_command(c);
      }
    };
    registry.top_level =
        top ? top
            : [this](cli::Command& r, const core::PackageCommandTreeOpts&, core::TriskOptions& o,
                     core::FlagsFactory&) {
                auto leaf = cli::make_command("leaf");
                // The presence of the annotation is what counts: with an empty value it still
                // turns the default of --tty to true.
                leaf->annotations[kTTYByDefaultAnnotation] = "";
                // The lambdas below use this pointer long after the registration call returns; the
                // fixture's `options` keeps the shared record alive for them.
                core::TriskOptions* trisk = &o;
                leaf->flags().add(
                    std::make_shared<RecordingValue>(
                        events,
                        [this, trisk] {
                          // Sampled while flags are being resolved, when the logger is not yet
                          // configured: even with --debug on the command line this records "debug
                          // off", and the run event later records "debug on".
                          events.push_back(std::string("tty ") +
                                           (trisk->ui_flags.tty ? "on" : "off") + ", debug " +
                                           (trisk->logger->debug_enabled() ? "on" : "off"));
                        }),
                    "thing", "", "A resolvable flag");
                leaf->run = [this, trisk](cli::Command&, const cli::Args& args) {
                  events.push_back("run " + std::to_string(args.size()) + ", debug " +
                                   (trisk->logger->debug_enabled() ? "on" : "off"));
                };
                r.add_command(leaf);
              };
    options = attach_trisk_package_command_tree(
        *root, ui, opts, std::make_shared<core::ConfigFactoryImpl>(),
        std::make_shared<core::DepsFactoryImpl>(std::make_shared<core::ConfigFactoryImpl>(), ui),
        registry);
  }
  // The streams are not cleared between calls. A test that runs twice and matches the start of
  // `err` relies on the first run having written nothing there.
  int execute(const cli::Args& args) { return root->execute(args, out, err); }
};

TEST(Tree, WrapperOrder) {
  Fixture f;
  ASSERT_EQ(f.execute({"leaf", "--thing", "x", "--debug", "arg"}), 0) << f.err.str();
  // TTY switch first (the annotation makes --tty default to true), then flag resolution, then
  // the configuration from the global flags, then the trace and the command.
  EXPECT_EQ(f.events,
            (std::vector<std::string>{"resolve x", "tty on, debug off", "run 1, debug on"}));
  // regex_match has to cover the whole stream, so anything printed besides the two trace lines
  // fails the test.
  const std::regex trace(
      "[0-9]{2}:[0-9]{2}:[0-9]{2}[AP]M: debug: CommandRun: start\n"
      "[0-9]{2}:[0-9]{2}:[0-9]{2}[AP]M: debug: CommandRun: end \\(.+\\)\n");
  EXPECT_TRUE(std::regex_match(f.out.str(), trace)) << f.out.str();
}

// The throw becomes exit code 1 and an "Error: " line, and the missing "run" event shows that the
// leaf was not called. The explicit --tty=false beats the annotation's default, hence "tty off".
TEST(Tree, FailedResolutionStopsTheCommand) {
  Fixture f;
  EXPECT_EQ(f.execute({"leaf", "--thing", "bad", "--tty=false"}), 1);
  EXPECT_EQ(f.events, (std::vector<std::string>{"resolve bad", "tty off, debug off"}));
  EXPECT_THAT(f.err.str(), testing::StartsWith("Error: cannot resolve bad\n"));
}

TEST(Tree, GroupsAndRoot) {
  Fixture f;
  // The root has no short help of its own, so the generated list follows an empty text; that is
  // where the leading blank comes from.
  EXPECT_EQ(f.root->short_help, " (available, installed, leaf, repository)");
  cli::Command* repo = f.root->find_child("repo");
  ASSERT_NE(repo, nullptr);
  EXPECT_EQ(repo->short_help, "Manage package repositories (add, list)");
  // This registry adds nothing under `installed`, so no list of names is appended to its short
  // help.
  EXPECT_EQ(f.root->find_child("i")->short_help, "Manage installed packages");
  EXPECT_EQ(f.root->find_child("a")->annotations.at(kGroupAnnotation), kPackageManagementGroup);
  EXPECT_EQ(f.root->find_child("repository")->annotations.at(kGroupAnnotation), kRepositoryGroup);
  // Leaves have --tty; groups with commands do not.
  EXPECT_NE(repo->find_child("list")->flags().lookup("tty"), nullptr);
  EXPECT_EQ(repo->flags().lookup("tty"), nullptr);
  EXPECT_EQ(repo->find_child("list")->flags().lookup("tty")->def_value, "false");
  EXPECT_EQ(f.root->find_child("leaf")->flags().lookup("tty")->def_value, "true");
  EXPECT_EQ(f.root->find_child("leaf")->flags().lookup("tty")->usage, "Force TTY-like output");

  // An unknown word after a group fails with the sorted names of its children. The global --yes is
  // given as well and does not change that error.
  EXPECT_EQ(f.execute({"repository", "frob", "--yes"}), 1);
  EXPECT_THAT(f.err.str(),
              testing::StartsWith("Error: Use one of available subcommands: add, list\n"));
}

TEST(Tree, GlobalFlagsDeclaredOnTheRoot) {
  Fixture f;
  const auto& p = f.root->persistent_flags();
  for (const char* name : {"yes", "column", "debug", "kube-api-qps", "kube-api-burst", "kubeconfig",
                           "kubeconfig-context", "kubeconfig-yaml"}) {
    EXPECT_NE(p.lookup(name), nullptr) << name;
  }
  EXPECT_EQ(p.lookup("yes")->shorthand, "y");
  // With the color and json options off, the two flags are not declared at all.
  EXPECT_EQ(p.lookup("color"), nullptr);
  EXPECT_EQ(p.lookup("json"), nullptr);

  Fixture with({"jex", true, true, true, false});
  EXPECT_EQ(with.root->persistent_flags().lookup("color")->def_value, "true");
  EXPECT_EQ(with.root->persistent_flags().lookup("json")->usage, "Output as JSON");
}

TEST(Tree, ColumnsAndYesReachTheUI) {
  Fixture f;
  ASSERT_EQ(f.execute({"leaf", "--column", "Package Name,age", "--column", "x", "-y"}), 0);
  // Values are split at commas and repeated flags add up. Names are lowercased and blanks become
  // underscores, so "Package Name,age" and then "x" give three columns.
  EXPECT_EQ(f.ui->columns(), (std::vector<std::string>{"package_name", "age", "x"}));
  EXPECT_FALSE(f.ui->is_interactive());
}

TEST(Tree, BurstOutside32BitsIsRefusedBeforeTheCommandRuns) {
  // Both ends of the signed 32-bit range are still accepted; the refused values below start one
  // past the upper end.
  for (const char* fits : {"2147483647", "-2147483648", "0"}) {
    Fixture f;
    EXPECT_EQ(f.execute({"leaf", std::string("--kube-api-burst=") + fits}), 0)
        << fits << f.err.str();
  }
  const std::pair<const char*, const char*> refused[] = {
      {"2147483648",
       "invalid argument \"2147483648\" for \"--kube-api-burst\" flag: value out of "
       "range (-2147483648 to 2147483647)\n"},
      {"-9000000000",
       "invalid argument \"-9000000000\" for \"--kube-api-burst\" flag: value out "
       "of range (-2147483648 to 2147483647)\n"},
  };
  for (const auto& [value, message] : refused) {
    Fixture f;
    EXPECT_EQ(f.execute({"leaf", std::string("--kube-api-burst=") + value}), 1) << value;
    EXPECT_THAT(f.err.str(), testing::StartsWith(std::string("Error: ") + message));
    // Only the absence of a run event is asserted, which leaves open whether flags were resolved
    // before the refusal.
    EXPECT_THAT(f.events, testing::Not(testing::Contains(testing::StartsWith("run"))));
  }
}

TEST(Tree, NamesByFlagsRefuseArguments) {
  Fixture f({"jex", false, false, false, false});
  // Without positional names the leaf still runs when it gets no arguments; a single extra one is
  // refused, and the error gives the full command path.
  EXPECT_EQ(f.execute({"leaf"}), 0);
  EXPECT_EQ(f.execute({"leaf", "extra"}), 1);
  EXPECT_THAT(f.err.str(),
              testing::StartsWith("Error: command 'package leaf' does not accept extra arguments "
                                  "'extra'\n"));
}

TEST(Tree, LeafWithoutRunIsAConstructionFault) {
  EXPECT_THAT(
      [] {
        // `top_level` commands are built at once, so the check fires while the tree is being
        // attached and the Fixture constructor itself throws.
        Fixture f({"jex", true, false, false, false},
                  [](cli::Command& r, const core::PackageCommandTreeOpts&, core::TriskOptions&,
                     core::FlagsFactory&) { r.add_command(cli::make_command("broken")); });
      },
      testing::ThrowsMessage<base::Error>("Internal: Command 'package broken' does not set RunE"));
}

// What the root lists of a group or top-level command before a run builds it.
struct Listing {
  std::string name;
  std::vector<std::string> aliases;
  std::string short_help;
  std::string section;
  bool available;
  bool operator==(const Listing&) const = default;
};
// GoogleTest finds this by argument-dependent lookup and uses it to print both sides when two
// listings differ.
void PrintTo(const Listing& l, std::ostream* os) {
  *os << l.name << " [" << base::join(l.aliases, ",") << "] '" << l.short_help << "' " << l.section
      << (l.available ? " available" : "");
}
// A command without the section annotation yields an empty section, the same as a table entry that
// names none.
Listing listing_of(const cli::Command& c) {
  auto it = c.annotations.find(kGroupAnnotation);
  return {c.name(), c.aliases, c.short_help, it == c.annotations.end() ? "" : it->second,
          c.is_available_command()};
}

// The registration table says of every group and top-level command what the built command shows
// in the root's listings (help, suggestions, the root's own list of names).
TEST(Tree, RegistrationTableListsWhatTheCommandsBuild) {
  std::ostringstream out, err;
  std::istringstream in;
  auto ui =
      std::make_shared<plugin::ui::ConfUI>(std::make_shared<plugin::ui::WriterUI>(out, err, in));
  auto root = cli::make_command("package");
  // This overload takes the default registry, whose groups and top-level commands are all lazy;
  // the Fixture would put its own registry in the way.
  attach_trisk_package_command_tree(*root, ui, {"jex", true, false, false, false});
  std::vector<std::string> names;
  for (const cli::CommandPtr& stand_in : std::vector(root->listed_children())) {
    SCOPED_TRACE(stand_in->name());
    EXPECT_FALSE(stand_in->built());
    names.push_back(stand_in->name());
    cli::Command* built = root->find_child(stand_in->name());
    ASSERT_NE(built, nullptr);
    EXPECT_TRUE(built->built());
    EXPECT_NE(built, stand_in.get());
    EXPECT_EQ(listing_of(*stand_in), listing_of(*built));
    // A lazy command is first added under a temporary parent, so this checks that it was handed
    // over to the root.
    EXPECT_EQ(built->parent(), root.get());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"repository", "installed", "available", "install",
                                             "init", "release"}));
}

}  // namespace
}  // namespace trisk::cmd
