// The entry keyword probe against real python3: which entries are proven closed.
#include <sys/stat.h>

#include <chrono>

#include <gtest/gtest.h>

#include "veskcore/internal/skillruntime/skillruntime_testing.h"

namespace veskcore::skillruntime {
namespace {

using testing::SkillFixture;

// The same three names the probe accepts; another name is answered with false before a child is
// started.
constexpr const char* kKeywords[] = {"_application_version", "_provider_policy_hash",
                                     "_workflow_content_hash"};

// Starting python3 on a loaded machine can take longer than the default limit, and a
// probe that runs out answers false: the answers under test come from a generous one.
Config Patient(Config cfg = {}) {
  cfg.EntryProbeTimeout = std::chrono::minutes(2);
  return cfg;
}

// Builds a new fixture for every call, so no installed entry or configuration carries over between
// cases. The dispatch starts out valid, and change may then spoil a single field; an empty
// function leaves it alone.
bool Probe(const std::string& source, const char* keyword = "_workflow_content_hash", Config cfg = Patient(),
           std::function<void(skill::Dispatch&)> change = {}) {
  SkillFixture fx(cfg);
  fx.AddSkill("entry", source);
  skill::Dispatch d = fx.Dispatch("entry");
  if (change) change(d);
  return fx.runtime().LocalEntryRejectsControlKeyword(base::Context::Background(), keyword, d);
}

TEST(KeywordProbeTest, ClosedEntryRejectsEveryControlKeyword) {
  // Shows what a closed entry may still contain: strings and plain imports before run(), and *rest
  // among its parameters. *rest only collects extra positional arguments, so an unknown keyword is
  // still rejected.
  const std::string source =
      "\"\"\"Doc.\"\"\"\nimport os\nfrom json import dumps as d\n\"\"\"more\"\"\"\n"
      "def run(a, b, *rest):\n    return {}\n";
  for (const char* kw : kKeywords) EXPECT_TRUE(Probe(source, kw)) << kw;
}

TEST(KeywordProbeTest, OpenFormsAreNotProven) {
  // False here means "not proven", not "accepts the keyword". The **kw row does take it, while
  // run(a=1) would refuse it when called; the probe still gives no proof for a form outside the
  // narrow one it recognises.
  const struct {
    const char* name;
    const char* source;
  } cases[] = {
      {"double_star", "def run(a, **kw):\n    pass\n"},
      {"default", "def run(a=1):\n    pass\n"},
      {"keyword_only_default", "def run(*, a=1):\n    pass\n"},
      {"decorator", "import functools\n@functools.cache\ndef run(a):\n    pass\n"},
      {"annotation", "def run(a: int):\n    pass\n"},
      {"star_annotation", "def run(*a: int):\n    pass\n"},
      {"return_annotation", "def run(a) -> dict:\n    pass\n"},
      {"async", "async def run(a):\n    pass\n"},
      {"names_the_keyword", "def run(_workflow_content_hash):\n    pass\n"},
      {"keyword_only_names_it", "def run(*, _workflow_content_hash):\n    pass\n"},
      {"assignment", "X = 1\ndef run(a):\n    pass\n"},
      {"import_after_run", "def run(a):\n    pass\nimport os\n"},
      {"import_of_run", "from helpers import run\n"},
      {"import_as_run", "import os as run\ndef run(a):\n    pass\n"},
      {"dotted_run", "import run.sub\ndef run(a):\n    pass\n"},
      {"star_import", "from os import *\ndef run(a):\n    pass\n"},
      {"second_definition", "def run(a):\n    pass\ndef run(b):\n    pass\n"},
      {"other_function", "def helper():\n    pass\ndef run(a):\n    pass\n"},
      {"no_run", "import os\n"},
      {"syntax_error", "def run(a:\n"},
  };
  for (const auto& c : cases) EXPECT_FALSE(Probe(c.source)) << c.name;
}

TEST(KeywordProbeTest, SizeLimitIsExact) {
  const std::string body = "def run(a):\n    pass\n";
  // The body has 21 bytes, so 262144 - 21 - 1 = 262122 '#' characters and a newline fill the file
  // to exactly 262144. The comment line leaves run() itself unchanged.
  const std::string at_limit = body + std::string(262144 - body.size() - 1, '#') + "\n";
  ASSERT_EQ(at_limit.size(), 262144u);
  EXPECT_TRUE(Probe(at_limit));
  // One more newline makes 262145 bytes, and the same closed entry is no longer proven.
  EXPECT_FALSE(Probe(at_limit + "\n"));
}

// The entry is closed throughout, so each false comes from the one condition that was changed. The
// executor type is compared exactly, so capitals do not match, and a dispatch with an empty
// authorization_epoch does not resolve to an installed skill.
TEST(KeywordProbeTest, PreconditionsFailWithoutRunningAnything) {
  const std::string closed = "def run(a):\n    pass\n";
  EXPECT_FALSE(Probe(closed, "_other_keyword"));
  Config worker = Patient();
  worker.ServiceWorker = true;
  EXPECT_FALSE(Probe(closed, "_workflow_content_hash", worker));
  EXPECT_FALSE(Probe(closed, "_workflow_content_hash", Patient(),
                     [](skill::Dispatch& d) { d.executor_type = "LOCAL_SKILL"; }));
  EXPECT_FALSE(Probe(closed, "_workflow_content_hash", Patient(),
                     [](skill::Dispatch& d) { d.authorization_epoch = ""; }));
  Config missing = Patient();
  missing.PythonCommand = "no-such-python-for-probes";
  EXPECT_FALSE(Probe(closed, "_workflow_content_hash", missing));
}

TEST(KeywordProbeTest, AProbeThatDoesNotFinishInTimeIsNotAProof) {
  // A "python" that would answer "proven" only after a line on a fifo nobody writes
  // stands in for a hung interpreter; the short limit is what ends it.
  testing::TempDir bin;
  const auto fifo = bin.path() / "never";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto fake = bin.path() / "hung-python";
  // The script ignores its arguments and blocks while opening the fifo, so the right phrase would
  // be printed only after the limit. An answer of true would mean that the limit was not kept.
  testing::WriteText(fake,
                     "#!/bin/sh\nread line < '" + fifo.string() + "'\necho closed-entry-rejects-keyword\n");
  std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
  Config cfg;
  cfg.PythonCommand = fake.string();
  cfg.EntryProbeTimeout = std::chrono::milliseconds(300);
  EXPECT_FALSE(Probe("def run(a):\n    pass\n", "_workflow_content_hash", cfg));
  // The verdict tells the lapsed limit from an entry that is not proven closed.
  SkillFixture fx(cfg);
  fx.AddSkill("entry", "def run(a):\n    pass\n");
  // Asks for the verdict itself, since the bool from LocalEntryRejectsControlKeyword is false for
  // a time-out and for an open entry alike.
  EXPECT_EQ(fx.runtime().ProbeLocalEntryControlKeyword(base::Context::Background(), "_workflow_content_hash",
                                                       fx.Dispatch("entry")),
            Runtime::EntryProbe::kTimedOut);
  // The same closed entry with a working interpreter and a long limit gives kRejects, so the
  // time-out above came from the interpreter and not from the entry.
  SkillFixture patient(Patient());
  patient.AddSkill("entry", "def run(a):\n    pass\n");
  patient.AddSkill("open", "def run(**kw):\n    pass\n");
  EXPECT_EQ(patient.runtime().ProbeLocalEntryControlKeyword(
                base::Context::Background(), "_workflow_content_hash", patient.Dispatch("entry")),
            Runtime::EntryProbe::kRejects);
  EXPECT_EQ(patient.runtime().ProbeLocalEntryControlKeyword(
                base::Context::Background(), "_workflow_content_hash", patient.Dispatch("open")),
            Runtime::EntryProbe::kNotProven);
}

}  // namespace
}  // namespace veskcore::skillruntime
