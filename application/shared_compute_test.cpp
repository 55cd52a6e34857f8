/*
 * Checks the rules of shared compute dispatches, artifacts and key envelopes, the code rule, and
 * the JSON text of two reported records. Most dispatch tests start from one fixture document that
 * passes: they edit a single member by its dotted path, decode the result and compare the code
 * that validation returns with the expected one. An empty code stands for success throughout. The
 * clock is the fixed testing::Now(), so the expiry rows can sit exactly on the boundary. Further
 * tests cover which rule wins when several fail and how the artifact and envelope checks act when
 * called directly.
 */
#include "application/shared_compute.h"

#include <gtest/gtest.h>

#include "application/code_rule.h"
#include "application/test_util.h"

namespace application {
namespace {

using testing::CodeOf;
using testing::Erase;
using testing::Set;
namespace j = base::json;

// Decodes a document that is expected to fit the record. The expectation is not fatal: when
// decoding fails, the test is marked as failed but goes on with whatever d holds.
SharedComputeDispatch Dispatch(const j::Value& v) {
  SharedComputeDispatch d;
  EXPECT_TRUE(j::FromValue(v, d, j::Members::kStrict));
  return d;
}

j::Value Fixture() { return testing::FixtureValue("shared_compute_dispatch.json"); }

TEST(SharedComputeDispatch, FixturePasses) {
  EXPECT_EQ(CodeOf(ValidateSharedComputeDispatch(Dispatch(Fixture()), testing::Now())), "");
}

TEST(SharedComputeDispatch, EachRuleHasItsCode) {
  // One edit of the fixture and the code it must lead to. An empty code means that the edited
  // dispatch still passes, because CodeOf returns "" for success.
  struct Case {
    const char* path;
    j::Value value;  // null with erase = true removes the member
    const char* code;
    // The default lets rows with three entries mean "set this value"; only a row that removes its
    // member spells out the fourth.
    bool erase = false;
  };
  // The paths need a fixture with an artifact at index 0 that has at least two chunks, and with an
  // output_key_envelope. Rows with an empty code matter as much as the others: they pin what
  // validation lets through, such as a price of 0 or a chunk size of exactly
  // kSharedComputeMaxChunkSize, while one more is refused.
  const Case cases[] = {
      {"schema", "orvanta.shared_compute_dispatch.v2", "shared_compute_dispatch_schema_unsupported"},
      {"context.task_id", " ", "shared_compute_dispatch_context_invalid"},
      {"context.task_id", "  task-1 ", ""},  // surrounding spaces around a value pass
      {"context.attempt_id", "", "shared_compute_dispatch_context_invalid"},
      {"context.idempotency_key", "\u3000", "shared_compute_dispatch_context_invalid"},
      {"context.enterprise_code", "", "shared_compute_dispatch_context_invalid"},
      {"context.provider_id", "", "shared_compute_dispatch_context_invalid"},
      {"context.target_instance_code", "", "shared_compute_dispatch_context_invalid"},
      {"context.capability_code", "Video.face_swap", "shared_compute_dispatch_context_invalid"},
      {"context.capability_code", "video..swap", "shared_compute_dispatch_context_invalid"},
      {"context.capability_code", " video.face_swap ", ""},
      {"context.application_id", "", ""},  // not checked here
      {"consent.accepted", false, "shared_compute_consent_required"},
      {"consent.notice_version", "tessiva.shared_compute_notice.2026-07-24",
       "shared_compute_consent_required"},
      {"consent.accepted_by", " user-7", "shared_compute_consent_required"},
      {"consent.accepted_by", "USER-7", "shared_compute_consent_required"},
      {"lease_expires_at", "0001-01-01T00:00:00Z", "shared_compute_dispatch_expired"},
      {"task_expires_at", "0001-01-01T00:00:00Z", "shared_compute_dispatch_expired"},
      {"task_expires_at", "2026-12-15T01:00:00Z", "shared_compute_dispatch_expired"},  // equals the lease
      {"task_expires_at", "2026-12-15T09:00:00+08:00",
       "shared_compute_dispatch_expired"},                                              // the same instant
      {"lease_expires_at", "2026-12-15T00:00:00Z", "shared_compute_dispatch_expired"},  // ends now
      {"max_runtime_seconds", 0, "shared_compute_dispatch_limits_invalid"},
      {"max_price_minor", 0, ""},
      {"max_price_minor", -1, "shared_compute_dispatch_limits_invalid"},
      {"currency", " ", "shared_compute_dispatch_limits_invalid"},
      {"cloud_signature", "", "shared_compute_dispatch_signature_required"},
      {"output_upload_url", " ", "shared_compute_dispatch_output_upload_required"},
      {"input_artifacts", j::Array{}, ""},
      {"input_artifacts", nullptr, "", true},
      {"input_artifacts.0.schema", "orvanta.shared_compute_artifact.v2", "shared_compute_artifact_invalid"},
      {"input_artifacts.0.artifact_id", " ", "shared_compute_artifact_invalid"},
      {"input_artifacts.0.encryption", "aes-256-gcm", "shared_compute_artifact_invalid"},
      {"input_artifacts.0.chunk_size_bytes", 0, "shared_compute_artifact_invalid"},
      {"input_artifacts.0.download_url", "", "shared_compute_artifact_download_required"},
      {"input_artifacts.0.chunks", j::Array{}, "shared_compute_artifact_chunks_required"},
      {"input_artifacts.0.chunks", nullptr, "shared_compute_artifact_chunks_required"},
      {"input_artifacts.0.chunks.1.index", 0, "shared_compute_artifact_chunk_invalid"},
      {"input_artifacts.0.chunks.1.index", 2, ""},  // gaps are for decryption to refuse
      {"input_artifacts.0.chunks.0.index", -1, "shared_compute_artifact_chunk_invalid"},
      {"input_artifacts.0.chunks.1.nonce", " ", "shared_compute_artifact_chunk_invalid"},
      {"input_artifacts.0.chunks.1.ciphertext_sha256", "", "shared_compute_artifact_chunk_invalid"},
      {"input_artifacts.0.chunks.1.size_bytes", 0, "shared_compute_artifact_chunk_invalid"},
      // Sizes that would size the decryption's buffers are bounded, even when signed.
      {"input_artifacts.0.chunk_size_bytes", kSharedComputeMaxChunkSize, ""},
      {"input_artifacts.0.chunk_size_bytes", kSharedComputeMaxChunkSize + 1,
       "shared_compute_chunk_size_unsupported"},
      {"input_artifacts.0.chunk_size_bytes", int64_t{1} << 32, "shared_compute_chunk_size_unsupported"},
      {"input_artifacts.0.chunk_size_bytes", INT64_MAX, "shared_compute_chunk_size_unsupported"},
      {"input_artifacts.0.chunks.1.size_bytes", kSharedComputeMaxFrameLength, ""},
      {"input_artifacts.0.chunks.1.size_bytes", kSharedComputeMaxFrameLength + 1,
       "shared_compute_chunk_size_unsupported"},
      {"input_artifacts.0.chunks.1.size_bytes", int64_t{4294967295}, "shared_compute_chunk_size_unsupported"},
      {"input_artifacts.0.key_envelope.recipient_instance", "node-b", "shared_compute_key_envelope_invalid"},
      {"input_artifacts.0.key_envelope.recipient_instance", "node-a ", "shared_compute_key_envelope_invalid"},
      {"input_artifacts.0.key_envelope.algorithm", "", "shared_compute_key_envelope_invalid"},
      {"input_artifacts.0.key_envelope.algorithm", "rsa", ""},  // checked when unwrapping
      {"input_artifacts.0.key_envelope.key_id", "", "shared_compute_key_envelope_invalid"},
      {"input_artifacts.0.key_envelope.wrapped_key", "", "shared_compute_key_envelope_invalid"},
      {"input_artifacts.0.key_envelope.expires_at", "2026-12-15T00:00:00Z",
       "shared_compute_key_envelope_invalid"},
      {"output_key_envelope.recipient_instance", "node-b", "shared_compute_key_envelope_invalid"},
      {"output_key_envelope.expires_at", "2026-12-14T23:59:59.999999999Z",
       "shared_compute_key_envelope_invalid"},
  };
  // Each case reads the fixture afresh, so an edit never reaches the next row.
  for (const auto& c : cases) {
    // All rows share the same expectation line, so the trace with path and value is what tells
    // which row failed.
    SCOPED_TRACE(std::string(c.path) + " -> " + testing::Text(c.value));
    j::Value v = Fixture();
    // Removing a member and setting it to null are different documents. The row for
    // input_artifacts removes it and passes; the row that sets chunks to null keeps the member and
    // is refused.
    if (c.erase) {
      Erase(v, c.path);
    } else {
      Set(v, c.path, c.value);
    }
    // Every edited document must still decode, since Dispatch expects that. A max_runtime_seconds
    // of 0, for example, fits the record and is refused only by the validation below.
    const SharedComputeDispatch before = Dispatch(v);
    EXPECT_EQ(CodeOf(ValidateSharedComputeDispatch(before, testing::Now())), c.code);
  }
}

// Breaks three rules at once to pin their order, which callers see through the code they get.
TEST(SharedComputeDispatch, FirstFailingRuleWins) {
  // Alone, the empty currency would give the limits code and the empty upload address the output
  // upload code. The consent code must win over both, although it is neither the first nor the
  // last edit made here.
  j::Value v = Fixture();
  Set(v, "currency", "");
  Set(v, "consent.accepted", false);
  Set(v, "output_upload_url", "");
  EXPECT_EQ(CodeOf(ValidateSharedComputeDispatch(Dispatch(v), testing::Now())),
            "shared_compute_consent_required");
}

// Calls the artifact and envelope checks directly, with the node's name and the time passed in
// instead of a whole dispatch around them.
TEST(SharedComputeDispatch, ArtifactChecksOutsideADispatch) {
  SharedComputeDispatch d = Dispatch(Fixture());
  // This is a copy, so clearing its address leaves d as decoded. The fixture must hold at least
  // one artifact, or the dereference and the index have nothing to reach.
  SharedComputeEncryptedArtifact out = (*d.input_artifacts)[0];
  out.download_url.clear();
  // An output artifact needs no download address.
  EXPECT_EQ(CodeOf(validateSharedComputeArtifact(out, "node-a", testing::Now(), false)), "");
  // The same artifact with only the last argument changed, which shows that this flag alone
  // decides whether the address is required.
  EXPECT_EQ(CodeOf(validateSharedComputeArtifact(out, "node-a", testing::Now(), true)),
            "shared_compute_artifact_download_required");
  // The envelope passed above as part of the artifact for "node-a"; asked about "node-b", it must
  // be refused.
  EXPECT_EQ(CodeOf(validateKeyEnvelope(out.key_envelope, "node-b", testing::Now())),
            "shared_compute_key_envelope_invalid");
}

// The rows pin a code as starting with a lower-case ASCII letter, with single separators between
// letters or digits. Outer spaces and tabs are ignored, inner ones are not. "a1-b2_c3.d4" passes,
// while "a._b" fails for its two adjacent separators and "a." for ending in one.
TEST(CodeRule, Table) {
  const std::pair<const char*, bool> cases[] = {
      {"a", true},
      {"video.face_swap", true},
      {"a1-b2_c3.d4", true},
      {" ab \t", true},
      {"", false},
      {"1a", false},
      {"a.", false},
      {"a..b", false},
      {"a._b", false},
      {"aB", false},
      {"_a", false},
      {"a b", false},
      {"\u00e9t\u00e9", false},
  };
  for (const auto& [code, ok] : cases) EXPECT_EQ(validCode(code), ok) << code;
}

// Compares whole encoded texts, so a renamed, reordered, added or dropped member fails the test.
TEST(SharedComputeRecords, ReportedRecordsWriteTheirKeys) {
  SharedComputeUsageReceipt r;
  r.schema = std::string(kSharedComputeUsageSchema);
  r.task_id = "t";
  // Apart from schema and task_id the record is left at its defaults. Zero numbers, empty strings
  // and false are written out here, and an unset time appears as the first instant of year 1.
  EXPECT_EQ(
      j::Encode(r).value(),
      "{\"schema\":\"orvanta.shared_compute_usage.v1\",\"task_id\":\"t\",\"gpu_execution_milliseconds\":0,"
      "\"usage_status\":\"\",\"execution_status\":\"\",\"request_count\":0,\"cleanup_completed\":false,"
      "\"cleanup_completed_at\":\"0001-01-01T00:00:00Z\",\"measured_at\":\"0001-01-01T00:00:00Z\"}");
  SharedComputeNodeAdvertisement ad;
  ad.schema = std::string(kSharedComputeNodeSchema);
  // An advertisement without capabilities writes null for them, not an empty list.
  EXPECT_EQ(j::Encode(ad).value(),
            "{\"schema\":\"tessiva.shared_compute_node.v1\",\"provider_user_id\":\"\",\"instance_code\":\"\","
            "\"state\":\"\",\"policy\":{\"enabled\":false,\"max_concurrent_tasks\":0},"
            "\"resources\":{\"observed_at\":\"0001-01-01T00:00:00Z\"},\"capabilities\":null,\"sequence\":0,"
            "\"reported_at\":\"0001-01-01T00:00:00Z\"}");
}

}  // namespace
}  // namespace application
