// Real joint acceptance records kept per workflow instance: the stored form (one line of
// the acceptance file), the repository interface with an in-memory and an append-only
// file implementation, and the record copy every record leaves a repository through.
//   auto repo = workflow::runtimev1::FileRealJointAcceptanceRepository::Open(dir / "u1.ndjson");
//   auto rec = (*repo)->Put(ctx, {.enterprise_code = "ent", .owner_user_id = "u1",
//                                 .instance_id = id, .record = record});
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json/record.h"
#include "workflow/joint_acceptance.h"

namespace workflow::runtimev1 {

inline constexpr std::string_view kRealJointAcceptanceConflict = "real_joint_acceptance_record_conflict";
inline constexpr std::string_view kRealJointAcceptanceCorrupt = "real_joint_acceptance_repository_corrupt";
inline constexpr std::string_view kRealJointAcceptancePathRequired =
    "real_joint_acceptance_repository_path_required";
inline constexpr std::string_view kRealJointAcceptanceAuthorityMismatch =
    "real_joint_acceptance_repository_authority_mismatch";
inline constexpr std::string_view kRealJointAcceptanceStorageIdentityInvalid =
    "real_joint_acceptance_storage_identity_invalid";
inline constexpr std::string_view kRealJointAcceptanceStorageInstanceMismatch =
    "real_joint_acceptance_storage_instance_mismatch";
inline constexpr std::string_view kRealJointAcceptanceInstanceMismatch =
    "real_joint_acceptance_instance_mismatch";
inline constexpr std::string_view kRealJointAcceptanceRepositoryUnavailable =
    "real_joint_acceptance_repository_unavailable";
// A line of the acceptance file that does not fit the reader's largest buffer.
inline constexpr std::string_view kRealJointAcceptanceLineTooLong = "real_joint_acceptance_line_too_long";
inline constexpr std::string_view kCoreRuntimeAuthority = "core_runtime";

// A line, line feed included, fits in 8 MiB.
inline constexpr size_t kRealJointAcceptanceMaxLine = size_t{8} << 20;
inline constexpr int kDefaultAcceptanceLimit = 200;
inline constexpr int kMaxAcceptanceLimit = 1000;

struct StoredRealJointAcceptance {
  std::string enterprise_code{}, owner_user_id{}, instance_id{};
  RealJointAcceptanceRecord record{};
  static constexpr auto JsonFields() {
    using R = StoredRealJointAcceptance;
    return base::json::Fields(base::json::Field("enterprise_code", &R::enterprise_code),
                              base::json::Field("owner_user_id", &R::owner_user_id),
                              base::json::Field("instance_id", &R::instance_id),
                              base::json::Field("record", &R::record));
  }
};
BASE_JSON_RECORD_CODEC(StoredRealJointAcceptance);

// Identity not blank, instance id equal to the lineage's, then the record's own check.
[[nodiscard]] base::Status ValidateStoredRealJointAcceptance(const StoredRealJointAcceptance& stored);
// Trimmed enterprise code, NUL, trimmed acceptance record id: unique within an enterprise.
std::string RealJointAcceptanceStorageKey(std::string_view enterprise_code, std::string_view record_id);
// The record's JSON read back strictly and checked again.
[[nodiscard]] base::Result<RealJointAcceptanceRecord> CloneRealJointAcceptance(
    const RealJointAcceptanceRecord& record);

class RealJointAcceptanceRepository {
 public:
  virtual ~RealJointAcceptanceRepository() = default;
  [[nodiscard]] virtual base::Result<RealJointAcceptanceRecord> Get(const base::Context& ctx,
                                                                    std::string_view enterprise_code,
                                                                    std::string_view owner_user_id,
                                                                    std::string_view instance_id,
                                                                    std::string_view record_id) const = 0;
  // Oldest first (record id breaks ties), at most limit.
  [[nodiscard]] virtual base::Result<std::vector<RealJointAcceptanceRecord>> List(
      const base::Context& ctx, std::string_view enterprise_code, std::string_view owner_user_id,
      std::string_view instance_id, int limit) const = 0;
  // The record as held: a second Put of identical content returns it and writes nothing.
  [[nodiscard]] virtual base::Result<RealJointAcceptanceRecord> Put(
      const base::Context& ctx, const StoredRealJointAcceptance& stored) = 0;
};

// The held acceptances of both repositories, under their own lock.
class HeldRealJointAcceptances : public RealJointAcceptanceRepository {
 public:
  base::Result<RealJointAcceptanceRecord> Get(const base::Context& ctx, std::string_view enterprise_code,
                                              std::string_view owner_user_id, std::string_view instance_id,
                                              std::string_view record_id) const override;
  base::Result<std::vector<RealJointAcceptanceRecord>> List(const base::Context& ctx,
                                                            std::string_view enterprise_code,
                                                            std::string_view owner_user_id,
                                                            std::string_view instance_id,
                                                            int limit) const override;

 protected:
  mutable std::shared_mutex mu_;
  std::map<std::string, StoredRealJointAcceptance> held_;  // storage key
};

// Lives and dies with its service; Put neither checks nor writes.
class MemoryRealJointAcceptanceRepository final : public HeldRealJointAcceptances {
 public:
  base::Result<RealJointAcceptanceRecord> Put(const base::Context& ctx,
                                              const StoredRealJointAcceptance& stored) override;
};

// One JSON line per stored acceptance, only ever appended; read once, at Open.
class FileRealJointAcceptanceRepository final : public HeldRealJointAcceptances {
 public:
  // Writes bytes to the file; the real ::write unless a test replaces it.
  using WriteFn = std::function<ssize_t(int fd, const char* data, size_t size)>;

  // A missing file gives an empty repository. Any refused line fails the whole load; a
  // final line without a line feed that does not read (a torn append) is dropped.
  [[nodiscard]] static base::Result<std::unique_ptr<FileRealJointAcceptanceRepository>> Open(
      const std::filesystem::path& path);
  // The repository over the path as if its file held text (the load without the read).
  [[nodiscard]] static base::Result<std::unique_ptr<FileRealJointAcceptanceRepository>> Parse(
      const std::filesystem::path& path, std::string_view text);

  base::Result<RealJointAcceptanceRecord> Put(const base::Context& ctx,
                                              const StoredRealJointAcceptance& stored) override;

  const std::filesystem::path& path() const { return path_; }
  size_t size() const;
  void SetWriteForTest(WriteFn write) { write_ = std::move(write); }

 private:
  explicit FileRealJointAcceptanceRepository(std::filesystem::path path) : path_(std::move(path)) {}
  [[nodiscard]] base::Status Append(const std::string& line);

  std::filesystem::path path_;
  WriteFn write_{};
};

}  // namespace workflow::runtimev1
