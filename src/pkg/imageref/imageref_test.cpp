/*
 * Checks the reference parser through tables of inputs: one table of accepted references with
 * every resulting field, one of rejected references with the exact error text. The accepted rows
 * also go through the registry lookup, tying its answer to the parsed registry. A last test gives
 * that lookup plain strings directly, since it does no validation.
 */
#include "pkg/imageref/imageref.h"

#include <gtest/gtest.h>

#include "base/error.h"

namespace pkg::imageref {
namespace {

// Well formed for check_digest: the algorithm name, a colon and exactly 64 lower-case hex digits.
const std::string kSha = "sha256:" + std::string(64, 'a');

// Rows are filled by position, so a new field in Case must be added at the same place in each row.
// Together they cover defaults, ports, an IP literal, and a digest with and without a tag.
TEST(ImageRef, ParsesWithDefaults) {
  struct Case {
    std::string text;
    std::string registry;
    // Tells a default from a written value; "localhost/repo" expects false because its first part
    // has neither dot nor colon.
    bool registry_written;
    std::string repository;
    // Empty for the row with only a digest: "latest" is filled in only when both tag and digest
    // are absent.
    std::string tag;
    bool tag_written;
    std::string digest;
    // For "reg.io/repo:1.2@" plus digest this is the digest, although the tag field still holds
    // "1.2"; the full name drops the tag likewise.
    std::string identifier;
    std::string name;
  } cases[] = {
      {"nginx", "index.docker.io", false, "nginx", "latest", false, "", "latest",
       "index.docker.io/library/nginx:latest"},
      {"nginx:latest", "index.docker.io", false, "nginx", "latest", true, "", "latest",
       "index.docker.io/library/nginx:latest"},
      {"org/app:1.0.0", "index.docker.io", false, "org/app", "1.0.0", true, "", "1.0.0",
       "index.docker.io/org/app:1.0.0"},
      {"registry.example.com/team/pkgs:1.0.0", "registry.example.com", true, "team/pkgs", "1.0.0",
       true, "", "1.0.0", "registry.example.com/team/pkgs:1.0.0"},
      {"localhost:5000/repo", "localhost:5000", true, "repo", "latest", false, "", "latest",
       "localhost:5000/repo:latest"},
      {"127.0.0.1:5000/a/b/c:v2_rc.1-x", "127.0.0.1:5000", true, "a/b/c", "v2_rc.1-x", true, "",
       "v2_rc.1-x", "127.0.0.1:5000/a/b/c:v2_rc.1-x"},
      {"[::1]:5000/repo:t", "[::1]:5000", true, "repo", "t", true, "", "t", "[::1]:5000/repo:t"},
      {"reg.io/repo@" + kSha, "reg.io", true, "repo", "", false, kSha, kSha, "reg.io/repo@" + kSha},
      {"reg.io/repo:1.2@" + kSha, "reg.io", true, "repo", "1.2", true, kSha, kSha,
       "reg.io/repo@" + kSha},
      // Without a dot or colon the first part is a repository path, not a registry.
      {"localhost/repo", "index.docker.io", false, "localhost/repo", "latest", false, "", "latest",
       "index.docker.io/localhost/repo:latest"},
      {"My.Registry.io/repo", "My.Registry.io", true, "repo", "latest", false, "", "latest",
       "My.Registry.io/repo:latest"},
  };
  for (const auto& c : cases) {
    // Adds the input to each failure message; without it a failed EXPECT in the loop would not say
    // which row it came from.
    SCOPED_TRACE(c.text);
    Reference ref = parse(c.text);
    EXPECT_EQ(ref.registry, c.registry);
    EXPECT_EQ(ref.registry_written, c.registry_written);
    EXPECT_EQ(ref.repository, c.repository);
    EXPECT_EQ(ref.tag, c.tag);
    EXPECT_EQ(ref.tag_written, c.tag_written);
    EXPECT_EQ(ref.digest, c.digest);
    EXPECT_EQ(ref.identifier(), c.identifier);
    EXPECT_EQ(ref.name(), c.name);
    // The lookup reads the unparsed text, so this guards against its registry rule drifting away
    // from the one in parse().
    EXPECT_EQ(registry_authority(c.text), c.registry);
  }
}

// Several rows sit right at a limit: a tag of 129 characters is one too many, and a digest of 64
// upper-case "A" has the right length but the wrong case. Others show which part gets the blame:
// "Repo/App" fails as a repository, since "Repo" does not look like a registry, while
// "reg.io:port/repo" fails as a registry, since the slash after the colon rules out a tag.
TEST(ImageRef, RejectsInvalidReferencesClearly) {
  struct Case {
    std::string text;
    // Compared in full, so any rewording of a message in the parser must be repeated here. In
    // ":tag" the tag itself is valid and is cut off first, which is why the message is about the
    // empty repository.
    std::string message;
  } cases[] = {
      {"", "invalid reference: image reference is empty"},
      {"Repo/App",
       "invalid reference \"Repo/App\": repository \"Repo/App\" can only contain "
       "lower-case letters, digits and the characters \"_-./\""},
      {"reg.io/Team/app:1",
       "invalid reference \"reg.io/Team/app:1\": repository \"Team/app\" can "
       "only contain lower-case letters, digits and the characters \"_-./\""},
      {"repo:v1+build",
       "invalid reference \"repo:v1+build\": tag \"v1+build\" must be 1 to 128 "
       "letters, digits, \"_\", \".\" or \"-\", not starting with \".\" or \"-\""},
      {"repo:",
       "invalid reference \"repo:\": tag \"\" must be 1 to 128 letters, digits, \"_\", "
       "\".\" or \"-\", not starting with \".\" or \"-\""},
      {"repo:-x",
       "invalid reference \"repo:-x\": tag \"-x\" must be 1 to 128 letters, digits, "
       "\"_\", \".\" or \"-\", not starting with \".\" or \"-\""},
      {"repo:" + std::string(129, 'a'),
       "invalid reference \"repo:" + std::string(129, 'a') + "\": tag \"" + std::string(129, 'a') +
           "\" must be 1 to 128 letters, digits, \"_\", \".\" or \"-\", not starting with \".\" "
           "or \"-\""},
      {"repo@sha256:abc",
       "invalid reference \"repo@sha256:abc\": digest \"sha256:abc\" must be "
       "sha256: followed by 64 lower-case hex digits (or sha512: and 128)"},
      {"repo@md5:" + std::string(64, 'a'),
       "invalid reference \"repo@md5:" + std::string(64, 'a') +
           "\": digest \"md5:" + std::string(64, 'a') +
           "\" must be sha256: followed by 64 lower-case hex digits (or sha512: and 128)"},
      {"repo@" + std::string("sha256:") + std::string(64, 'A'),
       "invalid reference \"repo@sha256:" + std::string(64, 'A') +
           "\": digest \"sha256:" + std::string(64, 'A') +
           "\" must be sha256: followed by 64 lower-case hex digits (or sha512: and 128)"},
      {"reg.io/", "invalid reference \"reg.io/\": repository must be between 1 and 255 characters"},
      {"reg.io:port/repo",
       "invalid reference \"reg.io:port/repo\": registry \"reg.io:port\" must "
       "be a host name or address with an optional port"},
      {"a b.io/repo",
       "invalid reference \"a b.io/repo\": registry \"a b.io\" must be a host name "
       "or address with an optional port"},
      {"reg.io/a//b",
       "invalid reference \"reg.io/a//b\": repository \"a//b\" has an empty path "
       "component"},
      {":tag", "invalid reference \":tag\": repository must be between 1 and 255 characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      parse(c.text);
      // Reached only when parse() returns normally. The failure is not fatal, so the remaining
      // rows still run.
      ADD_FAILURE() << "accepted";
    } catch (const base::Error& e) {
      // Only base::Error is caught; an exception of another type would leave the loop and end the
      // test before the later rows.
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

TEST(ImageRef, RegistryAuthorityNeedsNoValidReference) {
  // The cut is at the first slash, so the later path and the ":1" tag play no part.
  EXPECT_EQ(registry_authority("my-registry.local:8443/x/y:1"), "my-registry.local:8443");
  // A colon alone is enough to mark a registry; no dot is needed.
  EXPECT_EQ(registry_authority("host:5000/r"), "host:5000");
  // With no slash there is no registry part at all, whatever the name looks like.
  EXPECT_EQ(registry_authority("justname"), "index.docker.io");
  // Here a slash exists, but "team" has neither dot nor colon and so counts as part of the
  // repository.
  EXPECT_EQ(registry_authority("team/app"), "index.docker.io");
  EXPECT_EQ(registry_authority(""), "index.docker.io");
}

}  // namespace
}  // namespace pkg::imageref
