#include "engines/check.h"

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <thread>

#include "engines/ai_detector.h"
#include "engines/hash_database.h"
#include "engines/tests/hash_fixtures.h"
#include "platform/file_chunks.h"

namespace qorva {
namespace {

using namespace hash_testing;

// Engines by bit: which of them a row's set holds.
constexpr unsigned W = 1, B = 2, M = 4;
constexpr unsigned ANY = W | B | M;
// Orders by bit.
constexpr unsigned SCAN = 1, PROCESS = 2, SINGLE = 4, EVERY = SCAN | PROCESS | SINGLE;

const CheckOrder& order_of(unsigned bit) {
  return bit == SCAN ? SCAN_ORDER : bit == PROCESS ? PROCESS_ORDER : SINGLE_FILE_ORDER;
}

std::string bytes(size_t size, bool pe, const std::string& tail = "") {
  std::string s(size - tail.size(), 'q');
  if (pe) s.replace(0, 2, "MZ");
  return s + tail;
}

// PE files score 0.2 + 0.53, others 0.2.
constexpr float PE_SCORE = 0.2f + 0.53f;
constexpr float PLAIN_SCORE = 0.2f;

// The files of the table, their lists and the model, in one folder.
struct Files {
  TempFolder dir;
  std::string plain, tool, black, white, white_msi, black_msi, small, gone, folder;
  std::string black_list, white_list;

  Files() {
    plain = write_file(dir.file("plain.bin"), bytes(2048, false));
    tool = write_file(dir.file("tool.exe"), bytes(2048, true));
    black = write_file(dir.file("black.bin"), bytes(2048, false, "black"));
    white = write_file(dir.file("white.exe"), bytes(2048, true, "white"));
    white_msi = write_file(dir.file("white.MSI"), bytes(2048, false, "white msi"));
    black_msi = write_file(dir.file("black.msi"), bytes(2048, true, "black msi"));
    small = write_file(dir.file("small.exe"), bytes(1023, true));
    gone = dir.file("gone.exe");
    folder = dir.file("folder.exe");
    std::filesystem::create_directory(folder);
    auto list = [&](const std::string& name, const std::vector<std::string>& files) {
      std::string json = R"({"file_hashes":[)";
      for (size_t i = 0; i < files.size(); ++i)
        json += (i ? ",\"" : "\"") + hex_upper(*sha256_file(files[i])) + "\"";
      return write_file(dir.file(name), json + "]}");
    };
    black_list = list("black.json", {black, white, black_msi});
    white_list = list("white.json", {white, white_msi});
  }

  EngineSet set(unsigned engines) const {
    EngineSet s;
    if (engines & B) s.virus_db = std::make_shared<const VirusDatabase>(black_list);
    if (engines & W) s.white_db = std::make_shared<const WhiteDatabase>(white_list);
    if (engines & M) {
      s.ai_detector = std::make_shared<const AIDetector>(make_model(dir, "pe", 0.2, 0.53),
                                                         feature_list(dir, 261));
    }
    return s;
  }
};

struct Expected {
  CheckState state;
  CheckReason reason = CheckReason::none;
  const char* engine = "";
  std::string label;
  std::optional<float> score;
  bool read = true;  // the file's bytes were read (digest and identity given)
};

// One outcome of a file: it holds for the orders in `orders` when the set holds every engine of
// `all` and, if `any` is not 0, one of `any`. A file's clauses are tried in order.
struct Clause {
  unsigned orders;
  unsigned all;
  unsigned any;
  Expected expected;
};

struct FileCase {
  const char* what;
  std::string Files::*path;
  std::vector<Clause> clauses;
};

// An outcome no engine decided, and one an engine decided.
Expected left(CheckState state, CheckReason reason, bool read = true) {
  return {state, reason, "", "", std::nullopt, read};
}
Expected decided(CheckState state, const char* engine, std::string label = "",
                 std::optional<float> score = std::nullopt, bool read = true) {
  return {state, CheckReason::none, engine, std::move(label), score, read};
}

const Expected NO_ENGINES = left(CheckState::not_checked, CheckReason::no_engines, false);
const Expected MODEL_OFF = left(CheckState::lists_only, CheckReason::model_off);
const Expected WHITE = decided(CheckState::white, "white_list");
const Expected HASH_THREAT = decided(CheckState::threat, "hash_db", "病毒库匹配 (SHA-256)");
const Expected PE_THREAT =
    decided(CheckState::threat, "heuristic", "AI检测 (分数: 0.7300)", PE_SCORE);
const Expected PLAIN_SAFE = decided(CheckState::safe, "heuristic", "", PLAIN_SCORE);
Expected msi_threat(bool read) {
  return decided(CheckState::threat, "msi", "MSI文件 (直接判毒)", std::nullopt, read);
}

const std::vector<FileCase>& file_cases() {
  static const std::vector<FileCase> cases = {
      {"an unlisted file the model scores low",
       &Files::plain,
       {{EVERY, M, 0, PLAIN_SAFE}, {EVERY, 0, W | B, MODEL_OFF}, {EVERY, 0, 0, NO_ENGINES}}},
      {"an unlisted file the model scores high",
       &Files::tool,
       {{EVERY, M, 0, PE_THREAT}, {EVERY, 0, W | B, MODEL_OFF}, {EVERY, 0, 0, NO_ENGINES}}},
      {"a black-listed file the model scores low",
       &Files::black,
       {{EVERY, B, 0, HASH_THREAT},
        {EVERY, M, 0, PLAIN_SAFE},
        {EVERY, W, 0, MODEL_OFF},
        {EVERY, 0, 0, NO_ENGINES}}},
      {"a white- and black-listed file the model scores high",
       &Files::white,
       {{EVERY, W, 0, WHITE},
        {EVERY, B, 0, HASH_THREAT},
        {EVERY, M, 0, PE_THREAT},
        {EVERY, 0, 0, NO_ENGINES}}},
      {"a white-listed .msi file",
       &Files::white_msi,
       {{PROCESS, 0, 0, msi_threat(false)},
        {SCAN | SINGLE, W, 0, WHITE},
        {SCAN | SINGLE, 0, 0, msi_threat(false)}}},
      {"a black-listed .msi file the model would score high",
       &Files::black_msi,
       {{PROCESS, 0, 0, msi_threat(false)},
        {SCAN | SINGLE, W, 0, msi_threat(true)},
        {SCAN | SINGLE, 0, 0, msi_threat(false)}}},
      {"a file of 1023 bytes",
       &Files::small,
       {{SCAN | PROCESS, 0, ANY, left(CheckState::not_checked, CheckReason::out_of_range, false)},
        {SINGLE, M, W | B, left(CheckState::lists_only, CheckReason::too_small)},
        {SINGLE, M, 0, left(CheckState::not_checked, CheckReason::too_small)},
        {SINGLE, 0, W | B, MODEL_OFF},
        {EVERY, 0, 0, NO_ENGINES}}},
      {"a missing file",
       &Files::gone,
       {{EVERY, 0, ANY, left(CheckState::unreadable, CheckReason::missing, false)},
        {EVERY, 0, 0, left(CheckState::not_checked, CheckReason::missing, false)}}},
      {"a folder",
       &Files::folder,
       {{EVERY, 0, ANY, left(CheckState::unreadable, CheckReason::not_a_file, false)},
        {EVERY, 0, 0, left(CheckState::not_checked, CheckReason::not_a_file, false)}}},
  };
  return cases;
}

const Expected& expected_for(const FileCase& c, unsigned order, unsigned engines) {
  for (const Clause& clause : c.clauses) {
    if (!(clause.orders & order) || (engines & clause.all) != clause.all) continue;
    if (clause.any && !(engines & clause.any)) continue;
    return clause.expected;
  }
  throw std::logic_error(std::string("no clause for ") + c.what);
}

// One row per order and set of engines; each checks every file of the table.
class CheckTable : public ::testing::TestWithParam<std::tuple<unsigned, unsigned>> {};

TEST_P(CheckTable, EachFileGetsItsOutcome) {
  const auto [order, engines] = GetParam();
  Files files;
  LogCapture log;
  const EngineSet set = files.set(engines);
  log.clear();
  for (const FileCase& c : file_cases()) {
    SCOPED_TRACE(c.what);
    const Expected& want = expected_for(c, order, engines);
    CheckInput input;
    input.path = files.*c.path;
    const CheckResult r = check(set, input, order_of(order));
    EXPECT_EQ(r.state, want.state);
    EXPECT_EQ(reason_name(r.reason), std::string(reason_name(want.reason)));
    EXPECT_EQ(r.engine, want.engine);
    EXPECT_EQ(r.label, want.label);
    ASSERT_EQ(r.score.has_value(), want.score.has_value());
    if (want.score) {
      EXPECT_DOUBLE_EQ(*r.score, *want.score);
    }
    EXPECT_EQ(r.sha256.has_value(), want.read);
    EXPECT_EQ(r.checked().has_value(), want.read);
    if (want.read && r.sha256) {
      EXPECT_EQ(*r.sha256, *sha256_file(input.path));
    }
    EXPECT_EQ(r.model_in_use, (engines & M) != 0);
  }
  EXPECT_TRUE(log.lines().empty());  // the check writes no line: its callers do
}

std::string row_name(const ::testing::TestParamInfo<std::tuple<unsigned, unsigned>>& info) {
  const auto [order, engines] = info.param;
  std::string name = order_of(order).name;
  if (!engines) return name + "_no_engines";
  if (engines & W) name += "_white";
  if (engines & B) name += "_black";
  if (engines & M) name += "_model";
  return name;
}

INSTANTIATE_TEST_SUITE_P(OrdersAndEngines, CheckTable,
                         ::testing::Combine(::testing::Values(SCAN, PROCESS, SINGLE),
                                            ::testing::Range(0u, 8u)),
                         row_name);

// An engine that did not load is no engine: lists whose files are missing and a detector
// without its model judge as nothing does.
TEST(Check, EnginesThatDidNotLoadAreSkipped) {
  Files files;
  LogCapture log;
  EngineSet unloaded;
  unloaded.virus_db = std::make_shared<const VirusDatabase>(files.dir.file("none.json"));
  unloaded.white_db = std::make_shared<const WhiteDatabase>(files.dir.file("none.json"));
  unloaded.ai_detector =
      std::make_shared<const AIDetector>(files.dir.file("none.onnx"), feature_list(files.dir, 261));
  for (unsigned order : {SCAN, PROCESS, SINGLE}) {
    for (const FileCase& c : file_cases()) {
      SCOPED_TRACE(std::string(order_of(order).name) + ": " + c.what);
      CheckInput input;
      input.path = files.*c.path;
      const CheckResult r = check(unloaded, input, order_of(order));
      const Expected& want = expected_for(c, order, 0);
      EXPECT_EQ(r.state, want.state);
      EXPECT_EQ(r.reason, want.reason);
      EXPECT_FALSE(r.model_in_use);
    }
  }
}

// The model's threshold by order: the scan and the process check count only a score above 0.5,
// the single-file check calls safe only a score below it.
TEST(Check, TheModelsThresholdByOrder) {
  Files files;
  LogCapture log;
  const EngineSet set = files.set(M);
  struct Case {
    double score;
    bool scan_threat;
    bool single_threat;
  };
  for (const Case& c : std::vector<Case>{{0.5, false, true},
                                         {0.49996, false, false},
                                         {0.50004, true, true},
                                         {std::nan(""), false, true}}) {
    const FeatureScorer scorer = [&](const std::vector<double>&) { return c.score; };
    CheckInput input;
    input.path = files.plain;
    input.scorer = &scorer;
    for (unsigned order : {SCAN, PROCESS, SINGLE}) {
      SCOPED_TRACE(std::string(order_of(order).name) + " " + std::to_string(c.score));
      const CheckResult r = check(set, input, order_of(order));
      const bool threat = order == SINGLE ? c.single_threat : c.scan_threat;
      EXPECT_EQ(r.state, threat ? CheckState::threat : CheckState::safe);
      EXPECT_EQ(r.engine, "heuristic");
      ASSERT_TRUE(r.score);
      EXPECT_EQ(std::isnan(*r.score), std::isnan(c.score));
    }
  }
  for (unsigned order : {SCAN, PROCESS, SINGLE}) {
    struct Size {
      uint64_t bytes;
      bool limited;
    };
    for (const Size& s : std::vector<Size>{
             {1023, false}, {1024, true}, {52428800, true}, {52428801, false}, {0, false}}) {
      EXPECT_EQ(order_of(order).takes_size(s.bytes), order == SINGLE || s.limited)
          << order_of(order).name << " " << s.bytes;
    }
  }
}

// What the check reads: the open file it is given (never what the path names by then), nothing
// when the file could not be opened, no further than a cancel, and a model that fails or
// throws gives no verdict.
TEST(Check, ItReadsWhatItIsGivenAndNothingElse) {
  Files files;
  LogCapture log;
  const EngineSet set = files.set(W | B | M);
  const FeatureScorer none = [](const std::vector<double>&) { return std::optional<double>(); };
  const FeatureScorer throws = [](const std::vector<double>&) -> std::optional<double> {
    throw std::runtime_error("run failed");
  };
  const ReadCancelled cancelled = [] { return true; };
  RegularFile black_file = testing::must(RegularFile::open(files.black));
  const FileIdentity black_identity = black_file.identity();
  RegularFile small_file = testing::must(RegularFile::open(files.small));

  struct Case {
    const char* what;
    std::string path;
    RegularFile* file;
    bool open_path;
    const FeatureScorer* scorer;
    const ReadCancelled* cancel;
    const CheckOrder* order;
    CheckState state;
    CheckReason reason;
    const char* engine;
  };
  const std::vector<Case> cases = {
      {"an open file, named by a path that names another", files.plain, &black_file, true, nullptr,
       nullptr, &SCAN_ORDER, CheckState::threat, CheckReason::none, "hash_db"},
      {"a file that did not open is not tried again", files.black, nullptr, false, nullptr, nullptr,
       &SCAN_ORDER, CheckState::unreadable, CheckReason::unreadable, ""},
      {"nor is an .msi file, which the rule judges unread", files.white_msi, nullptr, false,
       nullptr, nullptr, &SCAN_ORDER, CheckState::threat, CheckReason::none, "msi"},
      {"a cancelled read judges no further, not even by the .msi rule", files.black_msi, nullptr,
       true, nullptr, &cancelled, &SCAN_ORDER, CheckState::unreadable, CheckReason::cancelled, ""},
      {"the process check's .msi rule reads nothing, so no cancel reaches it", files.black_msi,
       nullptr, true, nullptr, &cancelled, &PROCESS_ORDER, CheckState::threat, CheckReason::none,
       "msi"},
      {"an open file of a size the order does not take", files.small, &small_file, true, nullptr,
       nullptr, &PROCESS_ORDER, CheckState::not_checked, CheckReason::out_of_range, ""},
      {"a model without a score", files.plain, nullptr, true, &none, nullptr, &SCAN_ORDER,
       CheckState::lists_only, CheckReason::model_failed, ""},
      {"a model that throws", files.tool, nullptr, true, &throws, nullptr, &SINGLE_FILE_ORDER,
       CheckState::lists_only, CheckReason::model_failed, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.file) testing::must(c.file->rewind());
    CheckInput input;
    input.path = c.path;
    input.file = c.file;
    input.open_path = c.open_path;
    input.scorer = c.scorer;
    if (c.cancel) input.cancelled = *c.cancel;
    const CheckResult r = check(set, input, *c.order);
    EXPECT_EQ(r.state, c.state);
    EXPECT_EQ(r.reason, c.reason);
    EXPECT_EQ(r.engine, c.engine);
  }
  // The identity is the open file's.
  testing::must(black_file.rewind());
  CheckInput input;
  input.path = files.plain;
  input.file = &black_file;
  const CheckResult r = check(set, input, SCAN_ORDER);
  ASSERT_TRUE(r.checked());
  EXPECT_EQ(r.checked()->identity, black_identity);
  EXPECT_EQ(r.checked()->sha256, *sha256_file(files.black));
}

// A scan-order check of `path` on a thread of its own, held inside the model (which answers 0.9)
// until finish(): the set it took is the one it ends with.
class InFlight {
 public:
  InFlight(const EngineHolder& engines, const std::string& path) {
    std::future<void> reached = scoring_.get_future();
    checker_ = std::thread([this, &engines, path] {
      CheckInput input;
      input.path = path;
      input.scorer = &scorer_;
      result_ = check(engines, input, SCAN_ORDER);
    });
    reached.wait();
  }
  ~InFlight() {
    if (checker_.joinable()) finish();
  }
  CheckResult finish() {
    release_.set_value();
    checker_.join();
    return result_;
  }

 private:
  std::promise<void> scoring_, release_;
  std::shared_future<void> released_ = release_.get_future().share();
  const FeatureScorer scorer_ = [this](const std::vector<double>&) -> std::optional<double> {
    scoring_.set_value();
    released_.wait();
    return 0.9;
  };
  CheckResult result_;
  std::thread checker_;
};

// A check takes the set current when it begins and keeps it to its end: publishing another
// meanwhile waits for nothing, changes nothing of the check in flight, and the old set goes
// once that check is done.
TEST(EngineHolder, ACheckInFlightKeepsTheSetItStartedWith) {
  Files files;
  LogCapture log;
  EngineHolder engines;
  EXPECT_EQ(engines.current()->virus_db, nullptr);  // empty until something is published
  std::weak_ptr<const AIDetector> old_model;
  {
    auto first = std::make_shared<const EngineSet>(files.set(M));
    old_model = first->ai_detector;
    engines.publish(std::move(first));
  }
  InFlight in_flight(engines, files.black);
  // The second set knows the file as a threat by its digest and has no model.
  engines.publish(std::make_shared<const EngineSet>(files.set(B)));
  EXPECT_FALSE(old_model.expired());  // the check in flight holds it
  CheckInput input;
  input.path = files.black;
  const CheckResult next = check(engines, input, SCAN_ORDER);
  EXPECT_EQ(next.engine, "hash_db");
  EXPECT_FALSE(next.model_in_use);
  const CheckResult done = in_flight.finish();
  // The check in flight went on with its own set: no black list, and its model's verdict.
  EXPECT_EQ(done.state, CheckState::threat);
  EXPECT_EQ(done.engine, "heuristic");
  EXPECT_TRUE(done.model_in_use);
  EXPECT_TRUE(old_model.expired());  // and nothing keeps the old set any more
  engines.publish(nullptr);          // a null set is the empty set
  EXPECT_EQ(engines.current()->virus_db, nullptr);
}

// The user's model switch: off, every order judges as if the set had no model, and says the
// model was switched off rather than missing; the switch holds for sets published after it,
// a check in flight keeps the set it took, and on again brings the model's verdicts back.
TEST(EngineHolder, TheModelSwitchActsOnEveryOrderAndSparesTheCheckInFlight) {
  Files files;
  LogCapture log;
  EngineHolder engines;
  engines.set_model_switched_off(true);  // as a saved setting does before the engines load
  engines.publish(std::make_shared<const EngineSet>(files.set(W | B | M)));
  EXPECT_TRUE(engines.model_switched_off());
  ASSERT_NE(engines.current()->ai_detector, nullptr);  // kept for when it is switched on again
  auto switched = [](const Expected& e) {
    Expected out = e;
    if (e.reason == CheckReason::model_off || e.reason == CheckReason::no_engines)
      out.reason = CheckReason::model_switched_off;
    return out;
  };
  for (unsigned order : {SCAN, PROCESS, SINGLE}) {
    for (const FileCase& c : file_cases()) {
      SCOPED_TRACE(std::string(order_of(order).name) + ": " + c.what);
      CheckInput input;
      input.path = files.*c.path;
      const CheckResult r = check(engines, input, order_of(order));
      const Expected want = switched(expected_for(c, order, W | B));
      EXPECT_EQ(r.state, want.state);
      EXPECT_EQ(reason_name(r.reason), std::string(reason_name(want.reason)));
      EXPECT_EQ(r.engine, want.engine);
      EXPECT_FALSE(r.score);
      EXPECT_FALSE(r.model_in_use);
    }
  }
  // Without the lists nothing judges the file, and the reason is still the switch.
  {
    EngineHolder model_only;
    model_only.publish(std::make_shared<const EngineSet>(files.set(M)));
    model_only.set_model_switched_off(true);
    CheckInput input;
    input.path = files.tool;
    const CheckResult r = check(model_only, input, SINGLE_FILE_ORDER);
    EXPECT_EQ(r.state, CheckState::not_checked);
    EXPECT_EQ(r.reason, CheckReason::model_switched_off);
  }

  engines.set_model_switched_off(false);
  InFlight in_flight(engines, files.plain);
  engines.set_model_switched_off(true);
  CheckInput input;
  input.path = files.tool;
  EXPECT_EQ(check(engines, input, SCAN_ORDER).reason, CheckReason::model_switched_off);
  const CheckResult done = in_flight.finish();
  EXPECT_EQ(done.state, CheckState::threat);
  EXPECT_EQ(done.engine, "heuristic");
  engines.set_model_switched_off(false);
  const CheckResult on = check(engines, input, SCAN_ORDER);
  EXPECT_EQ(on.state, CheckState::threat);
  EXPECT_EQ(on.label, "AI检测 (分数: 0.7300)");
}

// The user's allowed files are white by every order and every set of engines, before the black
// list, the .msi rule (even where it comes first) and the model; the digests outlive a newly
// published set, files not allowed keep their verdicts, and an empty list allows nothing.
TEST(EngineHolder, AllowedDigestsAreWhiteByEveryOrderBeforeEveryEngine) {
  Files files;
  LogCapture log;
  EngineHolder engines;
  engines.set_user_allowed(
      {*sha256_file(files.black), *sha256_file(files.black_msi), *sha256_file(files.tool)});
  const std::vector<std::string> allowed = {files.black, files.black_msi, files.tool};
  for (unsigned set = 0; set < 8; ++set) {
    // Published after the user's list, as a content update would be.
    engines.publish(std::make_shared<const EngineSet>(files.set(set)));
    for (unsigned order : {SCAN, PROCESS, SINGLE}) {
      SCOPED_TRACE(std::string(order_of(order).name) + " with engines " + std::to_string(set));
      for (const std::string& path : allowed) {
        SCOPED_TRACE(path);
        CheckInput input;
        input.path = path;
        const CheckResult r = check(engines, input, order_of(order));
        EXPECT_EQ(r.state, CheckState::white);
        EXPECT_EQ(r.engine, ENGINE_USER_ALLOW);
        EXPECT_TRUE(r.label.empty());
        EXPECT_FALSE(r.score);
        ASSERT_TRUE(r.sha256);
        EXPECT_EQ(*r.sha256, *sha256_file(path));
      }
      // Not allowed: the verdict it always had (an .msi first by the process order still,
      // now with its digest read).
      CheckInput other;
      other.path = files.white_msi;
      const CheckResult msi = check(engines, other, order_of(order));
      const Expected& want = expected_for(file_cases()[4], order, set);
      EXPECT_EQ(msi.state, want.state);
      EXPECT_EQ(msi.engine, want.engine);
      if (set == 0 || (set & B)) {
        other.path = files.white;
        EXPECT_EQ(check(engines, other, order_of(order)).engine,
                  expected_for(file_cases()[3], order, set).engine);
      }
    }
  }
  // A check in flight keeps the set it took: the list given meanwhile is not its own.
  engines.set_user_allowed({});
  engines.publish(std::make_shared<const EngineSet>(files.set(M)));
  InFlight in_flight(engines, files.tool);
  engines.set_user_allowed({*sha256_file(files.tool)});
  EXPECT_EQ(in_flight.finish().engine, "heuristic");
  CheckInput input;
  input.path = files.tool;
  EXPECT_EQ(check(engines, input, SCAN_ORDER).engine, ENGINE_USER_ALLOW);
  engines.set_user_allowed({});
  EXPECT_EQ(check(engines, input, SCAN_ORDER).engine, "heuristic");
}

}  // namespace
}  // namespace qorva
