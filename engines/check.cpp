/*
 * Judges one file against the loaded lists and the model, and keeps the engine set those checks
 * run on. EngineHolder's writers change its fields under one mutex and then store a finished const
 * set, which readers load without that mutex. check() works out which engines can still decide,
 * reads the file at most once, then takes the rules in the caller's order and returns at the first
 * that settles the matter. Whatever was learned before that return, such as the digest or the
 * score, stays in the result.
 */
#include "engines/check.h"

#include <exception>

#include "engines/ai_detector.h"
#include "engines/digest_set.h"
#include "engines/file_facts.h"
#include "engines/hash_database.h"
#include "engines/verdict.h"
#include "platform/file_ops.h"

namespace qorva {

EngineHolder::EngineHolder() : EngineHolder(EngineSet{}) {}

// Members are initialised in the order the class declares them, so set_ copies the argument before
// loaded_ moves it away. The switch and the allowed digests are then taken from loaded_, so all
// the fields start in agreement.
EngineHolder::EngineHolder(EngineSet set)
    : set_(std::make_shared<const EngineSet>(set)),
      loaded_(std::make_shared<const EngineSet>(std::move(set))),
      model_switched_off_(loaded_->model_switched_off),
      user_allowed_(loaded_->user_allowed) {}

std::shared_ptr<const EngineSet> EngineHolder::current() const {
  // The acquire pairs with the release in _store_locked(), so a reader that sees the new pointer
  // also sees the finished set behind it.
  return set_.load(std::memory_order_acquire);
}

void EngineHolder::publish(std::shared_ptr<const EngineSet> set) {
  std::lock_guard lock(writer_mutex_);
  // A null set becomes an empty one, which lets current() and check() dereference without a test.
  loaded_ = set ? std::move(set) : std::make_shared<const EngineSet>();
  _store_locked();
}

void EngineHolder::set_model_switched_off(bool off) {
  std::lock_guard lock(writer_mutex_);
  model_switched_off_ = off;
  _store_locked();
}

bool EngineHolder::model_switched_off() const {
  std::lock_guard lock(writer_mutex_);
  return model_switched_off_;
}

void EngineHolder::set_user_allowed(const std::vector<Sha256Digest>& digests) {
  auto allowed = std::make_shared<DigestSet>();
  allowed->add_digests(digests.data(), digests.size());
  // The digests are gathered before the lock is taken, so other writers wait only for the swap and
  // the store.
  std::lock_guard lock(writer_mutex_);
  user_allowed_ = std::move(allowed);
  _store_locked();
}

std::shared_ptr<const DigestSet> EngineHolder::user_allowed() const {
  std::lock_guard lock(writer_mutex_);
  return user_allowed_;
}

// The caller holds writer_mutex_. loaded_ is never altered: when it disagrees with the holder's
// switch or digests, a changed copy is published instead. With the switch on and a loaded set that
// says false, the copy says true; turning the switch back publishes loaded_ itself again if the
// digests agree too.
void EngineHolder::_store_locked() {
  std::shared_ptr<const EngineSet> set = loaded_;
  if (set->model_switched_off != model_switched_off_ || set->user_allowed != user_allowed_) {
    EngineSet switched = *set;
    switched.model_switched_off = model_switched_off_;
    switched.user_allowed = user_allowed_;
    set = std::make_shared<const EngineSet>(std::move(switched));
  }
  set_.store(std::move(set), std::memory_order_release);
}

bool CheckOrder::is_model_threat(std::optional<double> score) const {
  if (!score) return false;
  // The single-file check calls safe only a score below the threshold (a NaN is not safe).
  return threat_at_threshold ? !(*score < AI_THRESHOLD) : is_ai_threat(score);
}

std::optional<CheckedFile> CheckResult::checked() const {
  if (identity && sha256) return CheckedFile{*identity, *sha256};
  return std::nullopt;
}

const char* reason_name(CheckReason reason) {
  switch (reason) {
    case CheckReason::none:
      return "none";
    case CheckReason::missing:
      return "missing";
    case CheckReason::not_a_file:
      return "not_a_file";
    case CheckReason::unreadable:
      return "unreadable";
    case CheckReason::cancelled:
      return "cancelled";
    case CheckReason::out_of_range:
      return "out_of_range";
    case CheckReason::too_small:
      return "too_small";
    case CheckReason::model_off:
      return "model_off";
    case CheckReason::model_switched_off:
      return "model_switched_off";
    case CheckReason::model_failed:
      return "model_failed";
    case CheckReason::no_engines:
      return "no_engines";
  }
  // Reached only by a value outside the enumerators; having no default label lets a compiler warn
  // when a new reason lacks its case.
  return "none";
}

namespace {

CheckResult& decided(CheckResult& r, CheckState state, const char* engine, std::string label = {}) {
  r.state = state;
  r.reason = CheckReason::none;
  r.engine = engine;
  r.label = std::move(label);
  return r;
}

CheckResult& left(CheckResult& r, CheckState state, CheckReason reason) {
  r.state = state;
  r.reason = reason;
  return r;
}

// Why a path that gave no bytes gave none, seen without opening it.
CheckReason unread_reason(const std::string& path) {
  const PathInfo info = path_info(path);
  // Tested first, because a missing path is not a regular file either and would be reported as
  // not_a_file.
  if (info.kind == PathKind::missing) return CheckReason::missing;
  if (info.kind != PathKind::regular) return CheckReason::not_a_file;
  return CheckReason::unreadable;
}

}  // namespace

CheckResult check(const EngineSet& set, const CheckInput& input, const CheckOrder& order) {
  CheckResult r;
  const WhiteDatabase* white = set.white_db.get();
  const VirusDatabase* virus = set.virus_db.get();
  const AIDetector* ai = set.ai_detector.get();
  const bool use_white = white && white->is_loaded;
  const bool use_virus = virus && virus->is_loaded;
  const bool use_ai = ai && ai->is_ready() && !set.model_switched_off;
  // A model that is ready but has no usable feature count stays in use yet gets no vector; the
  // check later ends in model_failed, not model_off.
  const bool scores = use_ai && ai->feature_count_usable();
  const DigestSet* user = set.user_allowed.get();
  const bool use_user = user && user->size() > 0;
  const bool msi = is_msi_file(input.path);
  r.model_in_use = use_ai;

  // With files of the user's allowed, even this rule waits for the digest.
  const bool msi_now = msi && order.msi_first;
  if (msi_now && !use_user) return decided(r, CheckState::threat, ENGINE_MSI, THREAT_LABEL_MSI);

  // One read for every engine that can still decide: an .msi file needs only the lists of
  // allowed files.
  bool want_features = scores && !msi;
  // For example, an .msi file in SCAN_ORDER with only the black list loaded is not read at all,
  // since the .msi rule settles it before that list is asked.
  const bool needs_bytes = use_user || use_white || (use_virus && !msi) || want_features;
  bool model_out_of_range = false;
  FileFacts facts;
  if (needs_bytes) {
    std::optional<RegularFile> opened;
    RegularFile* file = input.file;
    if (!file && input.open_path) {
      // Not opened: only the .msi rule can judge it.
      opened = RegularFile::open(input.path, input.how).value_if_ok();
      // The pointer leads into opened, so it is valid only inside this block; facts, declared
      // outside, carries the results on.
      if (opened) file = &*opened;
    }
    // Sizes are tested before the read, so a refused file costs no hashing. A limited order takes
    // 1024 and 52428800 bytes but refuses 1023 and 52428801.
    if (file && !order.takes_size(file->size())) {
      if (msi_now) return decided(r, CheckState::threat, ENGINE_MSI, THREAT_LABEL_MSI);
      return left(r, CheckState::not_checked, CheckReason::out_of_range);
    }
    if (file && !order.model_takes_size(file->size())) {
      model_out_of_range = true;
      want_features = false;
    }
    if (file) {
      facts = read_file_facts(
          *file, want_features ? std::optional<size_t>(ai->feature_count()) : std::nullopt,
          input.cancelled);
    }
    r.sha256 = facts.sha256;
    r.identity = facts.identity;
    // A read cancelled half way judges the file no further.
    if (!facts.sha256 && input.cancelled && input.cancelled())
      return left(r, CheckState::unreadable, CheckReason::cancelled);
  }

  // Must stand before both .msi returns, or an .msi file the user allowed would still be called a
  // threat.
  if (use_user && facts.sha256 && user->contains(*facts.sha256))
    return decided(r, CheckState::white, ENGINE_USER_ALLOW);
  if (msi_now) return decided(r, CheckState::threat, ENGINE_MSI, THREAT_LABEL_MSI);
  if (use_white && facts.sha256 && white->contains(*facts.sha256))
    return decided(r, CheckState::white, ENGINE_WHITE_LIST);
  // Reached by .msi files in orders without msi_first, once the white list has had its say.
  if (msi) return decided(r, CheckState::threat, ENGINE_MSI, THREAT_LABEL_MSI);
  if (use_virus && facts.sha256 && virus->contains(*facts.sha256))
    return decided(r, CheckState::threat, ENGINE_HASH_DB, THREAT_LABEL_HASH);

  if (!facts.sha256) {
    const bool path_only = !input.file && input.open_path;
    if (needs_bytes) {
      return left(r, CheckState::unreadable,
                  path_only ? unread_reason(input.path) : CheckReason::unreadable);
    }
    // Nothing needed reading; a path still says whether there is a file to judge.
    if (path_only) {
      const CheckReason why = unread_reason(input.path);
      // Here unreadable only means that a regular file is there, as no open was tried; the check
      // goes on to say why no engine judged it.
      if (why != CheckReason::unreadable) return left(r, CheckState::not_checked, why);
    }
  }

  // From here on the lists found nothing, and only the model can still say more.
  const CheckState partial =
      use_white || use_virus ? CheckState::lists_only : CheckState::not_checked;
  if (!use_ai) {
    if (set.model_switched_off) return left(r, partial, CheckReason::model_switched_off);
    return left(
        r, partial,
        partial == CheckState::lists_only ? CheckReason::model_off : CheckReason::no_engines);
  }
  if (!scores) return left(r, partial, CheckReason::model_failed);
  // Tested before the missing vector: an out-of-range file has none because none was asked for,
  // and would otherwise be reported as too_small.
  if (model_out_of_range) return left(r, partial, CheckReason::out_of_range);
  if (!facts.features) return left(r, partial, CheckReason::too_small);
  std::optional<double> score;
  try {
    // Both the pointer and the function it leads to are tested, since calling an empty
    // std::function throws.
    score = input.scorer && *input.scorer ? (*input.scorer)(*facts.features)
                                          : ai->predict_features(*facts.features);
  } catch (const std::exception&) {
    score.reset();  // a failed run gives no verdict
  }
  if (!score) return left(r, partial, CheckReason::model_failed);
  r.score = score;
  if (order.is_model_threat(score))
    return decided(r, CheckState::threat, ENGINE_HEURISTIC, ai_threat_label(*score));
  return decided(r, CheckState::safe, ENGINE_HEURISTIC);
}

CheckResult check(const EngineHolder& engines, const CheckInput& input, const CheckOrder& order) {
  // This local pointer keeps the set and its engines alive to the end of the check, even if
  // another set is published meanwhile.
  const std::shared_ptr<const EngineSet> set = engines.current();
  return check(*set, input, order);
}

}  // namespace qorva
