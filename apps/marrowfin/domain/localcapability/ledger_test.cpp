/*
 * Exercises the execution ledger through its public calls against real files in temporary
 * directories. Most cases build an input with UpdateInput, turn it into an entry with EntryFor,
 * record it and ask Lookup what a later caller would see. Others look at the file itself: its
 * mode, its index keys and whether a refused call left its bytes alone. The last case races
 * threads on one request id to show that claim and lookup are one step. The helpers share one
 * fixed identity, so a lookup matches a recorded entry unless a test changes a part on purpose.
 */
#include "apps/marrowfin/domain/localcapability/ledger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "apps/marrowfin/domain/statefile/temp_dir_testing.h"
#include "base/json/reader.h"

namespace json = base::json;

namespace apps::marrowfin::domain::localcapability {
namespace {

namespace fs = std::filesystem;
using statefile::testing::Put;
using statefile::testing::Slurp;
using statefile::testing::TempDir;

// Masks off the file type bits, so a regular file created with mode 0600 compares equal to 0600.
// When stat fails the expectation reports it and the zeroed struct yields 0.
mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The target goes in twice, as the key map and as the flat value, because EntryFor copies the flat
// value into the entry's target_key. That is why target is copied rather than moved like the other
// two arguments.
NormalizedCapabilityInput UpdateInput(std::string request_id, std::string target, std::string phone) {
  NormalizedCapabilityInput in;
  in.request_id = std::move(request_id);
  in.target_key = {{"target", target}};
  in.target_key_value = target;
  in.patch_values = {{"phone", std::move(phone)}};
  in.provided_patch_fields = {{"phone", true}};
  return in;
}

// Identity, robot and kind match the defaults of Lookup below; change them together. The entry
// carries no snapshot, so the input passed next to it becomes the one that later requests are
// compared with. An empty status lets BeginExecutionLedger fill in kLedgerRunning.
ExecutionLedgerEntry EntryFor(const NormalizedCapabilityInput& in, std::string status = "succeeded") {
  ExecutionLedgerEntry e;
  e.enterprise_code = "ent";
  e.user_id = "u1";
  e.robot_id = "customer_update";
  e.contract_kind = "update";
  e.request_id = in.request_id;
  e.business_key = in.business_key;
  e.target_key = in.target_key_value;
  e.status = std::move(status);
  return e;
}

// Parameters are ordered by how often tests vary them, not in the order LookupExecutionLedger
// takes them; all are strings, so a swapped pair would still compile.
base::Result<LedgerLookup> Lookup(const fs::path& dir, const NormalizedCapabilityInput& in,
                                  std::string_view kind = "update",
                                  std::string_view robot = "customer_update", std::string_view user = "u1",
                                  std::string_view ent = "ent") {
  return LookupExecutionLedger(dir.string(), ent, user, robot, kind, in);
}

TEST(ExecutionLedger, FirstRecordCreatesTheFileOwnerOnly) {
  TempDir dir;
  const NormalizedCapabilityInput in = UpdateInput("R", "A-1", "139");
  auto found = Lookup(dir.path(), in);
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_FALSE(found->found);
  // A lookup must not create the folder as a side effect; the first record does that.
  EXPECT_FALSE(fs::exists(dir.path() / "artifacts"));

  ASSERT_TRUE(RecordExecutionLedger(dir.path().string(), EntryFor(in), &in));
  const fs::path file = dir.path() / "artifacts" / "software_robot_idempotency_ledger.json";
  EXPECT_EQ(ledgerFilePath(dir.path().string()), file);
  EXPECT_EQ(ModeOf(file), 0600u);
  EXPECT_EQ(ModeOf(dir.path() / "artifacts"), 0700u);
  // No ".tmp" neighbour may remain once a record has succeeded.
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
  const std::string text = Slurp(file);
  EXPECT_NE(text.find("\n  \"by_request_id\": {"), std::string::npos) << text;
  EXPECT_NE(text.find("\"ent::u1::customer_update::req::R\""), std::string::npos);
  EXPECT_NE(text.find("\"ent::u1::customer_update::tkey::A-1\""), std::string::npos);
  EXPECT_EQ(ledgerFilePath("  "),
            fs::path(".runtime") / "artifacts" / "software_robot_idempotency_ledger.json");
}

TEST(ExecutionLedger, BlankFileIsEmptyAndInvalidFileIsNeverOverwritten) {
  TempDir dir;
  const fs::path file = ledgerFilePath(dir.path().string());
  const NormalizedCapabilityInput in = UpdateInput("R", "A-1", "139");
  // Whitespace alone counts as an empty ledger, unlike the malformed texts below.
  Put(file, " \n\t ");
  auto found = Lookup(dir.path(), in);
  ASSERT_TRUE(found);
  EXPECT_FALSE(found->found);

  // Three depths of damage: a syntax error, an index that is an array instead of an object, and an
  // entry whose status is a number. Each must stop the record as well as the lookup, since
  // rewriting the file from an empty state would lose the runs it held and let writes repeat.
  for (std::string_view bad :
       {"{not json", R"({"by_request_id":[1]})", R"({"by_request_id":{"k":{"status":3}}})"}) {
    SCOPED_TRACE(bad);
    Put(file, bad);
    auto looked = Lookup(dir.path(), in);
    ASSERT_FALSE(looked);
    EXPECT_EQ(looked.error().code(), kCorruptLedger);
    auto recorded = RecordExecutionLedger(dir.path().string(), EntryFor(in), &in);
    ASSERT_FALSE(recorded);
    EXPECT_TRUE(recorded.error().Is(kCorruptLedger));
    EXPECT_EQ(Slurp(file), bad);
  }
  // A null index is accepted as an empty one, so the record goes through.
  Put(file, R"({"by_request_id":null})");
  EXPECT_TRUE(RecordExecutionLedger(dir.path().string(), EntryFor(in), &in));
}

TEST(ExecutionLedger, ReplayOrConflictByRequestId) {
  TempDir dir;
  const NormalizedCapabilityInput in = UpdateInput("R", "A-1", "139");
  ASSERT_TRUE(RecordExecutionLedger(dir.path().string(), EntryFor(in, "pending_verification"), &in));

  // Filters are left out of the replay comparison, so this variant still replays, while a changed
  // phone or target conflicts.
  NormalizedCapabilityInput other_filter = in;
  other_filter.filter_values = {{"status", "x"}};
  NormalizedCapabilityInput padded = in;
  // Padding around the target value and the kind must not turn a replay into a conflict.
  padded.target_key_value = " A-1 ";
  struct Case {
    std::string name;
    NormalizedCapabilityInput input;
    std::string kind;
    bool conflict;
  } cases[] = {
      {"same request", in, "update", false},
      {"other filters only", other_filter, "update", false},
      {"target padded", padded, " update ", false},
      {"patch value changed", UpdateInput("R", "A-1", "138"), "update", true},
      {"other target", UpdateInput("R", "A-2", "139"), "update", true},
      {"other kind", in, "create", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Lookup(dir.path(), c.input, c.kind);
    if (c.conflict) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Is(kIdempotencyRequestConflict));
      // The whole text is pinned, including the request id placed in it, so rewording the message
      // breaks this test.
      EXPECT_EQ(
          got.error().text(),
          "idempotency_request_conflict: 相同 request_id(R) 携带了与原请求不一致的目标或修改参数，拒绝重放");
    } else {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_TRUE(got->found);
      EXPECT_EQ(got->entry.status, "pending_verification");
    }
  }
}

TEST(ExecutionLedger, EntryWithoutSnapshotMatchesByKindAlone) {
  TempDir dir;
  ExecutionLedgerEntry bare;
  bare.enterprise_code = "ent";
  bare.user_id = "u1";
  bare.robot_id = "customer_update";
  bare.request_id = "R";
  bare.contract_kind = "update";
  bare.status = "succeeded";
  // With neither a snapshot nor an input there is no target or patch to compare, so request R
  // replays for a quite different target as long as the kind agrees.
  ASSERT_TRUE(RecordExecutionLedger(dir.path().string(), bare, nullptr));
  auto got = Lookup(dir.path(), UpdateInput("R", "anything", "x"));
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->found);
  EXPECT_FALSE(got->entry.request_snapshot.has_value());
}

TEST(ExecutionLedger, PendingWritesByBusinessKeyThenTarget) {
  TempDir dir;
  NormalizedCapabilityInput created;
  // No request id here, so the entry can be found only through its business key.
  created.business_key = {{"name", "华东仓"}};
  ExecutionLedgerEntry pending = EntryFor(created, "pending_verification");
  pending.contract_kind = "create";
  ASSERT_TRUE(RecordExecutionLedger(dir.path().string(), pending, &created));

  NormalizedCapabilityInput again;
  again.business_key = {{" name ", " 华东仓 "}};  // trimmed in the index key
  auto got = Lookup(dir.path(), again, "create");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->found);

  // A settled write is not returned; the lookup goes on to the target value.
  ExecutionLedgerEntry settled = pending;
  // Recording again under the same business key replaces the pending entry, which is how a write
  // stops being reported as awaiting verification.
  settled.status = "succeeded";
  ASSERT_TRUE(RecordExecutionLedger(dir.path().string(), settled, &created));
  NormalizedCapabilityInput by_target = UpdateInput("", "A-9", "1");
  ASSERT_TRUE(
      RecordExecutionLedger(dir.path().string(), EntryFor(by_target, "pending_verification"), &by_target));
  // The business key now leads to the settled entry and the target value to a pending one; getting
  // A-9 back proves the first hit did not end the search.
  NormalizedCapabilityInput both = by_target;
  both.business_key = created.business_key;
  got = Lookup(dir.path(), both, "create");
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->found);
  EXPECT_EQ(got->entry.target_key, "A-9");
  got = Lookup(dir.path(), created, "create");
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->found);
}

TEST(ExecutionLedger, IndexKeysAndScopes) {
  EXPECT_EQ(ledgerIdentityScope("  ", "", " r "), "_default_ent_::_default_user_::r");
  // A blank robot has no default, unlike enterprise and user, so the scope ends in a bare "::".
  EXPECT_EQ(ledgerIdentityScope("e", "u", ""), "e::u::");
  // Keys come out sorted and values trimmed: b=" 2 " and a="1" give a=1|b=2, so the order of the
  // map literal has no effect on the index key.
  EXPECT_EQ(formatBusinessKeyIndexKey("s", {{"b", " 2 "}, {"a", "1"}}), "s::bkey::a=1|b=2");
  EXPECT_EQ(formatBusinessKeyIndexKey("s", {}), "");
  EXPECT_TRUE(equalStringMaps({{"a", " 1"}}, {{"a", "1 "}}));
  // An extra key with an empty value still makes the maps differ.
  EXPECT_FALSE(equalStringMaps({{"a", "1"}}, {{"a", "1"}, {"b", ""}}));
  EXPECT_FALSE(equalStringMaps({{"a", "1"}}, {{"b", "1"}}));
}

TEST(ExecutionLedger, OneRecordUnderThreeKeysAndOnlyForItsOwnScope) {
  TempDir dir;
  NormalizedCapabilityInput in = UpdateInput("R", "A-1", "139");
  in.business_key = {{"code", "C1"}};
  ExecutionLedgerEntry first = EntryFor(in, "pending_verification");
  first.receipt_ref = "receipt-1";
  ASSERT_TRUE(RecordExecutionLedger(dir.path().string(), first, &in));
  ExecutionLedgerEntry second = first;
  second.receipt_ref = "receipt-2";
  ASSERT_TRUE(RecordExecutionLedger(dir.path().string(), second, &in));

  auto v = json::Read(Slurp(ledgerFilePath(dir.path().string())));
  ASSERT_TRUE(v);
  const json::Object& state = v->AsObject();
  // The request id has its own index, while the business key and the target value share
  // by_business_key: one entry there and two here. Both records used the same three keys, so the
  // counts stay 1 and 2 and every copy holds receipt-2.
  ASSERT_EQ(state.FindObject("by_request_id")->size(), 1u);
  ASSERT_EQ(state.FindObject("by_business_key")->size(), 2u);
  for (const json::Object* map : {state.FindObject("by_request_id"), state.FindObject("by_business_key")}) {
    for (const json::Member& m : *map) EXPECT_EQ(*m.value.AsObject().FindString("receipt_ref"), "receipt-2");
  }

  NormalizedCapabilityInput no_request = in;
  no_request.request_id.clear();
  // Each row changes one part of the scope. The lookup is repeated without a request id so that
  // the business key and target paths are shown to be scoped too.
  for (auto [robot, user, ent] :
       {std::tuple{"other_robot", "u1", "ent"}, std::tuple{"customer_update", "u2", "ent"},
        std::tuple{"customer_update", "u1", "ent2"}}) {
    SCOPED_TRACE(std::string(robot) + user + ent);
    auto got = Lookup(dir.path(), in, "update", robot, user, ent);
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->found);
    got = Lookup(dir.path(), no_request, "update", robot, user, ent);
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->found);
  }
  auto own = Lookup(dir.path(), no_request);
  ASSERT_TRUE(own);
  EXPECT_TRUE(own->found);
}

TEST(ExecutionLedger, UpdatedAtIsUtcWhateverTheZone) {
  const char* old_tz = std::getenv("TZ");
  const std::string saved = old_tz ? old_tz : "";
  for (const char* tz : {"UTC", "Asia/Shanghai"}) {
    SCOPED_TRACE(tz);
    ::setenv("TZ", tz, 1);
    ::tzset();
    TempDir dir;
    // 3661 seconds are 1 h 1 min 1 s past midnight, which gives 01:01:01. The half second is
    // dropped, and the clock's eight-hour offset must not shift the text, nor may the process time
    // zone set above.
    base::FakeClock clock(base::Timestamp::FromUnix(1767225600 + 3661, 500000000, 8 * 3600));
    NormalizedCapabilityInput in = UpdateInput("R", "A-1", "1");
    ASSERT_TRUE(RecordExecutionLedger(dir.path().string(), EntryFor(in), &in, clock));
    auto got = Lookup(dir.path(), in);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->entry.updated_at, "2026-01-01T01:01:01Z");
  }
  // TZ belongs to the whole process, so the former value, or its absence, is put back for the
  // tests that follow.
  if (old_tz) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST(ExecutionLedger, ArtifactsAsAFileIsAnEmptyLedgerThatCannotBeSaved) {
  TempDir dir;
  NormalizedCapabilityInput in = UpdateInput("R", "A-1", "1");
  const std::string squatter = "a file where the folder should be";
  Put(dir.path() / "artifacts", squatter);
  // No ledger file can exist under a file: the lookup finds nothing, the save cannot mkdir.
  auto found = Lookup(dir.path(), in);
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_FALSE(found->found);
  auto st = RecordExecutionLedger(dir.path().string(), EntryFor(in), &in);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code(), kMkdirLedgerFailed) << st.error().text();
  // A claim has to be written before it is granted, so it fails here with the same code instead of
  // reporting found=false and letting the caller run.
  auto claim = BeginExecutionLedger(dir.path().string(), EntryFor(in, ""), in);
  ASSERT_FALSE(claim);
  EXPECT_EQ(claim.error().code(), kMkdirLedgerFailed) << claim.error().text();
  EXPECT_EQ(Slurp(dir.path() / "artifacts"), squatter);
}

TEST(ExecutionLedger, UnreadableLedgerPathFailsWithoutWriting) {
  NormalizedCapabilityInput in = UpdateInput("R", "A-1", "1");
  TempDir other;
  // Something does exist at the ledger path but cannot be read as a file. That is a read failure,
  // unlike the previous case, where the path could not exist and counted as an empty ledger.
  fs::create_directories(ledgerFilePath(other.path().string()));  // the ledger path is a folder
  auto st = RecordExecutionLedger(other.path().string(), EntryFor(in), &in);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code(), kReadLedgerFailed);
  auto found = Lookup(other.path(), in);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().code(), kReadLedgerFailed);
}

TEST(ExecutionLedger, SixteenThreadsWithOneRequestIdRunItOnce) {
  TempDir dir;
  const NormalizedCapabilityInput in = UpdateInput("R-16", "A-1", "139");
  std::atomic<int> owners{0}, replays{0}, failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    // The claim's empty status becomes kLedgerRunning. The one owner then records its outcome, so
    // the other fifteen may see either a running or a succeeded entry; both count as replays.
    threads.emplace_back([&] {
      auto got = BeginExecutionLedger(dir.path().string(), EntryFor(in, ""), in);
      if (!got) {
        ++failures;
      } else if (!got->found) {
        ++owners;
        ExecutionLedgerEntry done = EntryFor(in, "succeeded");
        if (!RecordExecutionLedger(dir.path().string(), done, &in)) ++failures;
      } else {
        ++replays;
      }
    });
  }
  // The counters and the final entry are settled only after every thread has been joined.
  for (auto& t : threads) t.join();
  EXPECT_EQ(owners.load(), 1);
  EXPECT_EQ(replays.load(), 15);
  EXPECT_EQ(failures.load(), 0);
  auto after = Lookup(dir.path(), in);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->entry.status, "succeeded");

  // A claim in flight is a replay for a second caller, and a conflict for a changed request.
  const NormalizedCapabilityInput next = UpdateInput("R-17", "A-1", "139");
  // This claim is deliberately never completed, so the calls below meet it while it is still
  // running.
  auto claimed = BeginExecutionLedger(dir.path().string(), EntryFor(next, ""), next);
  ASSERT_TRUE(claimed);
  EXPECT_FALSE(claimed->found);
  auto second = BeginExecutionLedger(dir.path().string(), EntryFor(next, ""), next);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->found);
  EXPECT_EQ(second->entry.status, kLedgerRunning);
  auto changed =
      BeginExecutionLedger(dir.path().string(), EntryFor(next, ""), UpdateInput("R-17", "A-1", "0"));
  ASSERT_FALSE(changed);
  EXPECT_TRUE(changed.error().Is(kIdempotencyRequestConflict));
}

}  // namespace
}  // namespace apps::marrowfin::domain::localcapability
