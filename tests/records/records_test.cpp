// The records database and `trnctl records`: yield figures from a known set
// of runs, through the real program; two processes recording into one file
// at once; runs left open by a dead process; the record's JSON keys; the
// schema from an empty file; the command's refusals; the line's database as
// messages name it; a push whose name server never answers; and a station
// without a usable libpq.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>

#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "conninfo.h"
#include "known_runs.h"
#include "push.h"
#include "sql.h"
#include "store.h"
#include "support.h"

namespace {

int user_version(const char *path) {
  sqlite3 *db = nullptr;
  sqlite3_open(path, &db);
  sqlite3_stmt *s = nullptr;
  sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &s, nullptr);
  int v = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int(s, 0) : -1;
  sqlite3_finalize(s);
  sqlite3_close(db);
  return v;
}

TEST(RecordsYield, KnownRunsPerGroup) {
  WorkDir dir;
  ASSERT_TRUE(dir.ok());
  {
    auto store = rec::open_store("r.db", rec::OpenMode::Create);
    for (const KnownRun &k : kKnownRuns)
      record(*store, make_run(k.dut, k.station, k.started, k.outcome, k.failed));
  }
  for (const YieldCase &c : kKnownYield) {
    std::vector<std::string> args = {"records", "--db", "r.db", "yield", "--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Result r = trnctl(args);
    SCOPED_TRACE(c.args.empty() ? "(all)" : c.args.back());
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.lines.size(), c.groups.size()) << r.out;
    for (size_t i = 0; i < c.groups.size(); ++i)
      EXPECT_EQ(Json::parse(r.lines[i]), Json::parse(c.groups[i])) << r.lines[i];
  }

  // Error and aborted runs count as tries; the listing is newest first.
  Result r = trnctl({"records", "--db", "r.db", "--dut", "C", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<int> tries;
  for (const auto &line : r.lines) tries.push_back(Json::parse(line)["try"].get<int>());
  EXPECT_EQ(tries, (std::vector<int>{4, 3, 2, 1}));
  // Filters together: one run of station s2 failed since 2026-12-02.
  r = trnctl({"records", "--db", "r.db", "--station", "s2", "--outcome", "fail", "--since",
              "2026-12-02", "--csv"});
  ASSERT_EQ(r.lines.size(), 2u) << r.out;
  EXPECT_EQ(r.lines[0].rfind("id,dut,station,operator,started,ended,outcome,try,", 0), 0u);
  EXPECT_TRUE(contains(r.lines[1], ",C,s2,ann,2026-12-02T08:00:00.000Z,2026-12-02T08:00:00.000Z,"
                                   "fail,2,"))
      << r.lines[1];
  // A period: --until to the last millisecond of its minute.
  r = trnctl({"records", "--db", "r.db", "--since", "2026-12-01T10:00", "--until",
              "2026-12-02T09:00", "--json"});
  std::string listed;
  for (const auto &line : r.lines) {
    const Json j = Json::parse(line);
    listed += j["dut"].get<std::string>() + std::to_string(j["try"].get<int>()) + " ";
  }
  EXPECT_EQ(listed, "C3 C2 C1 B2 ") << r.err;
}

// A reader that must change nothing: writing fails, an older schema or an
// empty file is refused rather than migrated or made; its change stamp
// moves when another connection records a run, and only then.
TEST(RecordsStore, ReadOnlyReader) {
  WorkDir dir;
  ASSERT_TRUE(dir.ok());
  auto writer = rec::open_store("r.db", rec::OpenMode::Create);
  record(*writer, make_run("A", "s1", rec::utc_now(), rec::kPass));
  auto reader = rec::open_reader("r.db", rec::OpenMode::ReadOnly);
  const std::string stamp = reader->change_stamp();
  EXPECT_EQ(reader->list({}, true).size(), 1u);
  EXPECT_EQ(reader->change_stamp(), stamp);
  record(*writer, make_run("B", "s1", rec::utc_now(), rec::kFail, {"ring"}));
  EXPECT_NE(reader->change_stamp(), stamp);
  EXPECT_EQ(rec::compute_yield(reader->yield_input({}), rec::GroupBy::All, {})[0].units, 2);
  writer.reset();

  auto local = rec::open_store("r.db", rec::OpenMode::ReadOnly);
  rec::Run run = make_run("C", "s1", rec::utc_now(), rec::kPass);
  EXPECT_THROW(local->begin(run), rec::StoreError);

  sqlite3 *v1 = nullptr;
  sqlite3_open("v1.db", &v1);
  const std::string schema =
      rec::sql::migration(0, rec::sql::Dialect::Sqlite) + "PRAGMA user_version = 1;";
  ASSERT_EQ(sqlite3_exec(v1, schema.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(v1);
  close(open("empty.db", O_CREAT | O_WRONLY, 0644));
  for (const char *path : {"v1.db", "empty.db", "missing.db"}) {
    SCOPED_TRACE(path);
    EXPECT_THROW(rec::open_reader(path, rec::OpenMode::ReadOnly), rec::StoreError);
  }
  EXPECT_EQ(user_version("v1.db"), 1);
  EXPECT_EQ(user_version("empty.db"), 0);
  EXPECT_NE(access("missing.db", F_OK), 0);
}

// Two processes record into one new file at once (the second may find the
// schema half made): no run is lost and each unit's tries are 1 to n.
TEST(RecordsStore, TwoWritersAtOnce) {
  WorkDir dir;
  ASSERT_TRUE(dir.ok());
  constexpr int kRuns = 60, kUnits = 6;
  pid_t writers[2];
  for (int w = 0; w < 2; ++w) {
    writers[w] = fork();
    if (writers[w] == 0) {
      alarm(120);
      try {
        // A run is completed only after the unit's next one has begun, so
        // open runs count as tries too.
        auto store = rec::open_store("r.db", rec::OpenMode::Create);
        std::deque<rec::Run> open;
        for (int i = 0; i < kRuns + kUnits + 1; ++i) {
          if (i < kRuns) {
            open.push_back(make_run("U" + std::to_string(i % kUnits), "s" + std::to_string(w),
                                    rec::utc_now(), i % 3 ? rec::kPass : rec::kFail, {"ring"}));
            store->begin(open.back());
          }
          if (open.size() > kUnits || (i >= kRuns && !open.empty())) {
            store->finish(open.front());
            open.pop_front();
          }
        }
      } catch (const rec::StoreError &e) {
        fprintf(stderr, "writer %d: %s\n", w, e.what());
        _exit(1);
      }
      _exit(0);
    }
  }
  for (pid_t p : writers) {
    int st = 0;
    waitpid(p, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  auto store = rec::open_store("r.db", rec::OpenMode::Existing);
  const auto runs = store->list({}, true);
  EXPECT_EQ(runs.size(), 2u * kRuns);
  std::map<std::string, std::set<int>> tries;
  for (const rec::Run &r : runs) {
    EXPECT_FALSE(r.outcome.empty()) << r.id;
    EXPECT_EQ(r.steps.size(), 3u) << r.id;
    tries[r.dut].insert(r.try_number);
  }
  ASSERT_EQ(tries.size(), size_t(kUnits));
  for (const auto &t : tries) {
    EXPECT_EQ(t.second.size(), 2u * kRuns / kUnits) << t.first;
    EXPECT_EQ(*t.second.begin(), 1) << t.first;
    EXPECT_EQ(*t.second.rbegin(), 2 * kRuns / kUnits) << t.first;
  }
}

// A run whose process died open is closed as aborted when its station starts
// again; a live process's open run and another station's stay open.
TEST(RecordsStore, AbandonedRunClosedAsAborted) {
  WorkDir dir;
  ASSERT_TRUE(dir.ok());
  const rec::Run dead_here = make_run("A", "s1", "2026-12-01T08:00:00.000Z", "");
  const rec::Run dead_there = make_run("B", "s2", "2026-12-01T08:00:01.000Z", "");
  pid_t child = fork();
  if (child == 0) {
    auto store = rec::open_store("r.db", rec::OpenMode::Create);
    rec::Run a = dead_here, b = dead_there;
    store->begin(a);
    store->begin(b);
    _exit(0);  // as if killed: both runs stay open
  }
  int st = 0;
  waitpid(child, &st, 0);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);

  auto store = rec::open_store("r.db", rec::OpenMode::Create);
  rec::Run live = make_run("C", "s1", "2026-12-01T08:00:02.000Z", rec::kPass);
  store->begin(live);
  EXPECT_EQ(store->close_abandoned("s1"), 1);
  EXPECT_EQ(store->close_abandoned("s1"), 0);
  std::map<std::string, std::string> outcome;
  for (const rec::Run &r : store->list({}, false)) outcome[r.dut] = r.outcome;
  EXPECT_EQ(outcome, (std::map<std::string, std::string>{{"A", "aborted"}, {"B", ""}, {"C", ""}}));
  EXPECT_NO_THROW(store->finish(live));
  rec::Run late = dead_here;
  late.outcome = rec::kPass;
  EXPECT_THROW(store->finish(late), rec::StoreError);  // closed already

  // Owners that cannot be looked at stay open and are counted: another
  // machine's process, one of ours that /proc gave no start time for, a tag
  // that is none.  A pid that no process has is gone.
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  const std::string here = std::string(host) + " ";
  struct Owner {
    std::string tag;
    const char *outcome;
  };
  const std::vector<Owner> owners = {
      {"elsewhere.example 1 1", ""},
      {here + std::to_string(getpid()), ""},
      {"", ""},
      {here + "2147483647 1", "aborted"},  // above any pid_max
  };
  sqlite3 *db = nullptr;
  ASSERT_EQ(sqlite3_open("r.db", &db), SQLITE_OK);
  for (size_t i = 0; i < owners.size(); ++i) {
    const std::string insert =
        "INSERT INTO runs (id, dut, station, operator, owner, tool, version, plan, started, try, "
        "options) VALUES ('o" + std::to_string(i) + "', 'O" + std::to_string(i) + "', 's3', 'ann', '" +
        owners[i].tag + "', 'trnctl', '1', 1, '2026-12-01', 1, '{}')";
    ASSERT_EQ(sqlite3_exec(db, insert.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  }
  sqlite3_close(db);
  int undecided = -1;
  EXPECT_EQ(store->close_abandoned("s3", &undecided), 1);
  EXPECT_EQ(undecided, 3);
  for (size_t i = 0; i < owners.size(); ++i)
    EXPECT_EQ(store->show("o" + std::to_string(i)).at(0).outcome, owners[i].outcome) << i;
}

// A database trnctl makes is never open to others, nor are its -wal and
// -shm files: the owner's and group's bits the umask allows.  A file that
// exists keeps its mode.
TEST(RecordsStore, NewFileMode) {
  WorkDir dir;
  ASSERT_TRUE(dir.ok());
  const mode_t saved = umask(022);
  close(open("old.db", O_CREAT | O_WRONLY, 0644));
  const std::vector<std::pair<mode_t, mode_t>> cases = {
      {022, 0640}, {002, 0660}, {077, 0600}, {027, 0640}};
  for (const auto &c : cases) {
    umask(c.first);
    const std::string name = "new" + std::to_string(c.first);
    auto store = rec::open_store(name + ".db", rec::OpenMode::Create);
    record(*store, make_run("A", "s1", rec::utc_now(), rec::kPass));
    for (const char *suffix : {".db", ".db-wal", ".db-shm"}) {
      struct stat st {};
      ASSERT_EQ(stat((name + suffix).c_str(), &st), 0) << name << suffix;
      EXPECT_EQ(st.st_mode & 0777, c.second) << name << suffix;
    }
  }
  umask(022);
  rec::open_store("old.db", rec::OpenMode::Create);
  struct stat st {};
  ASSERT_EQ(stat("old.db", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  umask(saved);
}

TEST(RecordsRecord, JsonKeys) {
  rec::Run r = make_run("SN1", "s1", "2026-12-01T08:00:00.000Z", "", {"ring"});
  r.ended.clear();
  Json j = rec::to_json(r);
  std::vector<std::string> keys, step_keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  for (auto it = j["steps"][2].begin(); it != j["steps"][2].end(); ++it)
    step_keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "dut", "station", "operator", "tool", "version",
                                            "plan", "started", "ended", "duration_ms", "options",
                                            "device", "board", "model", "firmware", "outcome",
                                            "reason", "try", "passed", "planned", "steps"}));
  EXPECT_EQ(step_keys, (std::vector<std::string>{"name", "outcome", "start_ms", "ms", "written",
                                                 "read", "tries", "why"}));
  // Open: no end, no outcome; a run id is a version 4 UUID.
  EXPECT_TRUE(j["ended"].is_null() && j["outcome"].is_null());
  EXPECT_EQ(j["steps"][2]["why"], "wrong read-back");
  EXPECT_TRUE(j["steps"][0]["why"].is_null());
  const std::string id = j["id"];
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(id, rec::new_run_id());
}


// The schema is made in an empty file (version 0) and kept on reopening; a
// newer schema and a file that is no database are refused.
TEST(RecordsStore, SchemaFromEmptyFile) {
  WorkDir dir;
  ASSERT_TRUE(dir.ok());
  close(open("r.db", O_CREAT | O_WRONLY, 0644));
  ASSERT_EQ(user_version("r.db"), 0);
  {
    auto store = rec::open_store("r.db", rec::OpenMode::Existing);
    EXPECT_EQ(record(*store, make_run("A", "s1", rec::utc_now(), rec::kPass)), 1);
  }
  EXPECT_EQ(user_version("r.db"), 3);
  EXPECT_EQ(record(*rec::open_store("r.db", rec::OpenMode::Create),
                   make_run("A", "s1", rec::utc_now(), rec::kPass)), 2);

  // A file of the first version keeps its runs and gains their reasons; its
  // runs wait to be pushed.
  sqlite3 *v1 = nullptr;
  sqlite3_open("v1.db", &v1);
  const std::string schema = rec::sql::migration(0, rec::sql::Dialect::Sqlite) +
                       "INSERT INTO runs (id, dut, station, operator, tool, version, plan, "
                       "started, outcome, try, options) VALUES ('r1', 'A', 's1', 'ann', 'trnctl', "
                       "'1.1.1', 1, '2026-12-01', 'pass', 1, '{}'); PRAGMA user_version = 1;";
  ASSERT_EQ(sqlite3_exec(v1, schema.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(v1);
  rec::Run failed = make_run("A", "s1", rec::utc_now(), rec::kFail, {"ring"});
  failed.reason = "the board is a Q842, not a Q742";
  EXPECT_EQ(record(*rec::open_store("v1.db", rec::OpenMode::Existing), failed), 2);
  const auto runs = rec::open_store("v1.db", rec::OpenMode::Existing)->show("A");
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].outcome + "/" + runs[0].reason + "/" + runs[1].reason, "pass//" + failed.reason);
  EXPECT_EQ(user_version("v1.db"), 3);
  EXPECT_EQ(rec::open_store("v1.db", rec::OpenMode::Existing)->unpushed_count(), 2);

  sqlite3 *db = nullptr;
  sqlite3_open("new.db", &db);
  sqlite3_exec(db, "PRAGMA user_version = 99", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  FILE *f = fopen("junk.db", "w");
  fputs("not a database, but long enough to look at its header............", f);
  fclose(f);
  for (const char *path : {"new.db", "junk.db", "missing.db"}) {
    SCOPED_TRACE(path);
    EXPECT_THROW(rec::open_store(path, rec::OpenMode::Existing), rec::StoreError);
  }
}

// The default database: under $XDG_DATA_HOME when it is an absolute path,
// else under ~/.local/share; its folders are made when recording.
TEST(RecordsStore, DefaultPlace) {
  WorkDir dir;
  ASSERT_TRUE(dir.ok());
  char cwd[4096];
  ASSERT_TRUE(getcwd(cwd, sizeof cwd));
  const std::string here = cwd;
  const char *home = getenv("HOME");
  const std::string saved_home = home ? home : "";
  setenv("HOME", here.c_str(), 1);
  setenv("XDG_DATA_HOME", "relative", 1);
  EXPECT_EQ(rec::default_database(), here + "/.local/share/trnctl/records.db");
  setenv("XDG_DATA_HOME", (here + "/data").c_str(), 1);
  EXPECT_EQ(rec::default_database(), here + "/data/trnctl/records.db");
  EXPECT_THROW(rec::open_store("", rec::OpenMode::Existing), rec::StoreError);
  rec::open_store("", rec::OpenMode::Create);
  EXPECT_EQ(access("data/trnctl/records.db", F_OK), 0);
  unsetenv("XDG_DATA_HOME");
  setenv("HOME", saved_home.c_str(), 1);
}

TEST(RecordsCommand, Refusals) {
  WorkDir dir;
  ASSERT_TRUE(dir.ok());
  rec::open_store("r.db", rec::OpenMode::Create);
  struct Case {
    std::vector<std::string> args;
    int status;
    const char *message;
  };
  const std::vector<Case> cases = {
      {{"records", "--db", "missing.db"}, 1, "missing.db: no such database"},
      {{"records", "--db", "r.db", "show", "SN9"}, 1, "no run and no unit 'SN9'"},
      {{"records", "--db", "r.db", "--since", "2026-13-01"}, 2, "is not a date"},
      {{"records", "--db", "r.db", "yield", "--until", "2026-12-01T24:00"}, 2,
       "--until: '2026-12-01T24:00' is not a date"},
      {{"records", "--db", "r.db", "show", "A", "--until", "2026-12-01"}, 2,
       "--until applies to the listing only"},
      {{"records", "--db", "r.db", "--outcome", "passed"}, 2, "is not an outcome"},
      {{"records", "--db", "r.db", "yield", "--by", "week"}, 2, "is not a grouping"},
      {{"records", "--db", "r.db", "--json", "--csv"}, 2, "exclude each other"},
      {{"records", "--db", "r.db", "yield", "--dut", "A"}, 2, "applies to the listing only"},
      {{"records", "--db", ""}, 2, "the path is empty"},
      // The line's database: a password never on the command line, in a
      // URL or in key=value words; runs recorded in a local file only.
      {{"records", "--db", "postgresql://ann:s3cret@dbhost/line"}, 2,
       "--db: the connection string holds a password: give it in ~/.pgpass, in PGPASSWORD or "
       "in a service file"},
      {{"records", "--db", "r.db", "push", "--push", "host=dbhost password=s3cret"}, 2,
       "--push: the connection string holds a password"},
      {{"records", "--db", "r.db", "push", "--push", "postgres://dbhost/line?password=s3cret"}, 2,
       "--push: the connection string holds a password"},
      {{"records", "--db", "r.db", "push", "--push", "dbhost"}, 2,
       "--push: not a connection string"},
      {{"records", "--db", "r.db", "push"}, 2, "no line database: give --push URL or set "
                                                "TRN_RECORDS_URL"},
      {{"records", "--db", "r.db", "push", "--dut", "A", "--push", "host=h"}, 2,
       "applies to the listing only"},
      {{"records", "--db", "postgresql://dbhost/line", "push", "--push", "host=h"}, 2,
       "recorded in a local file"},
      {{"-d", "/dev/null", "station", "--db", "postgresql://dbhost/line"}, 2,
       "recorded in a local file"},
      {{"-d", "/dev/null", "station", "--push", "postgresql://ann:s3cret@dbhost/line"}, 2,
       "--push: the connection string holds a password"},
      {{"-d", "/dev/null", "selftest", "--push", "host=dbhost"}, 2, "--dut ID is needed"},
      // The client key's password too.
      {{"records", "--db", "r.db", "push", "--push", "host=dbhost sslpassword='s3cret'"}, 2,
       "--push: the connection string holds a password (sslpassword"},
      {{"-d", "/dev/null", "station", "--push", "postgresql://dbhost/line?sslpassword=s3cret"}, 2,
       "--push: the connection string holds a password (sslpassword"},
  };
  unsetenv("TRN_RECORDS_URL");
  for (const Case &c : cases) {
    Result r = trnctl(c.args);
    EXPECT_EQ(r.status, c.status) << c.args.back();
    EXPECT_TRUE(contains(r.err, c.message)) << r.err;
    EXPECT_FALSE(contains(r.err, "s3cret")) << r.err;
    EXPECT_EQ(r.out, "");
  }
  setenv("TRN_RECORDS_URL", "postgresql://ann:s3cret@dbhost/line", 1);
  Result r = trnctl({"-d", "/dev/null", "selftest", "--dut", "A"});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(contains(r.err, "TRN_RECORDS_URL: the connection string holds a password")) << r.err;
  unsetenv("TRN_RECORDS_URL");
}

// A message names the line's database by its user, hosts, ports and
// database alone: never by its options, nor the whole string that libpq's
// texts may quote.
TEST(RecordsCommand, ConnectionNamedWithoutTheRest) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"host=/run/pg dbname=line user=ann application_name=s3cret", "postgresql://ann@%2Frun%2Fpg/line"},
      {"postgresql://ann@h1:5433,h2/line?options=s3cret", "postgresql://ann@h1:5433,h2/line"},
      {"postgres:///line?host=%2Frun%2Fpg&user=b%20b", "postgresql://b%20b@%2Frun%2Fpg/line"},
      {"port=5433 options='-c s3cret'", "postgresql://:5433"},
      {"host='a b", "postgresql://"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(c.second, rec::redacted(c.first)) << c.first;
    EXPECT_EQ("libpq: \"" + c.second + "\"", rec::redact_text("libpq: \"" + c.first + "\"", c.first));
  }
  // A push that cannot connect says where it went, and nothing else of the string.
  WorkDir dir;
  ASSERT_TRUE(dir.ok());
  auto store = rec::open_store("r.db", rec::OpenMode::Create);
  record(*store, make_run("A", "s1", "2026-12-01T08:00:00.000Z", "pass"));
  unsetenv("TRN_RECORDS_URL");
  const Result r = trnctl({"records", "--db", "r.db", "push", "--push",
                           "postgresql://ann@127.0.0.1:1/line?application_name=s3cret"});
  EXPECT_EQ(1, r.status);
  EXPECT_TRUE(contains(r.err, "records push: postgresql://ann@127.0.0.1:1/line: ")) << r.err;
  EXPECT_FALSE(contains(r.err, "s3cret")) << r.err;
}

// In a child: a mount and network namespace of its own, whose only name
// server (127.0.0.1, in its own resolv.conf) reads and never answers.
bool with_silent_name_server() {
  if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return false;
  FILE *f = fopen("resolv.conf", "w");
  if (!f) return false;
  fputs("nameserver 127.0.0.1\noptions timeout:30 attempts:1\n", f);
  fclose(f);
  if (mount("resolv.conf", "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) return false;
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  ifreq lo{};
  snprintf(lo.ifr_name, sizeof lo.ifr_name, "lo");
  if (s < 0 || ioctl(s, SIOCGIFFLAGS, &lo) != 0) return false;
  lo.ifr_flags |= IFF_UP;
  if (ioctl(s, SIOCSIFFLAGS, &lo) != 0) return false;
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(53);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return bind(s, reinterpret_cast<sockaddr *>(&at), sizeof at) == 0;  // kept open, never read
}

// A push after a run, as a station makes it, to a host whose name server
// never answers: it gives up once its time to connect is up, within its
// budget, and the run waits.
TEST(RecordsPush, NameServerThatNeverAnswers) {
  WorkDir dir;
  ASSERT_TRUE(dir.ok());
  {
    auto store = rec::open_store("r.db", rec::OpenMode::Create);
    record(*store, make_run("A", "s1", "2026-12-01T08:00:00.000Z", "pass"));
  }
  int pipe_fds[2];
  ASSERT_EQ(0, pipe(pipe_fds));
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(60);
    close(pipe_fds[0]);
    if (!with_silent_name_server()) _exit(77);
    const auto started = std::chrono::steady_clock::now();
    auto store = rec::open_store("r.db", rec::OpenMode::Existing);
    const rec::PushReport r =
        rec::push_outbox(*store, "host=line-db.example dbname=line", rec::PushLimits::after_run());
    const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - started).count();
    const std::string said = std::to_string(ms) + " " + std::to_string(r.waiting) + " " + r.error;
    _exit(write(pipe_fds[1], said.data(), said.size()) == static_cast<ssize_t>(said.size()) ? 0 : 1);
  }
  close(pipe_fds[1]);
  std::string said;
  char buf[512];
  for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof buf)) > 0;) said.append(buf, n);
  close(pipe_fds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  if (WIFEXITED(st) && WEXITSTATUS(st) == 77)
    GTEST_SKIP() << "no private network namespace (unshare needs root)";
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << said;
  long long ms = 0, waiting = 0;
  char error[400] = "";
  ASSERT_EQ(3, sscanf(said.c_str(), "%lld %lld %399[^\n]", &ms, &waiting, error)) << said;
  EXPECT_EQ(1, waiting);
  EXPECT_STREQ("postgresql://line-db.example/line: no answer in time while looking up "
               "line-db.example", error);
  EXPECT_LT(ms, 10000) << "the push outlasted its budget";
}

// Ids as scanners and other stations write them: on a terminal no byte of
// theirs is a control; JSON keeps them exactly, GS and all; in CSV a cell a
// spreadsheet would take for a formula starts with ' (inside its quotes
// when it has them), and numbers stay as they are.
TEST(RecordsCommand, UntrustedTextAndCsvGuard) {
  WorkDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string hostile = "\x1b]0;pwned\x07\x1b[2J";
  struct Case {
    std::string dut, csv_cell;
  };
  const std::vector<Case> cases = {
      {hostile, "\x1b]0;pwned\x07\x1b[2J"},
      {"0104012345678901\x1d" "21SN1", "0104012345678901\x1d" "21SN1"},
      {"=HYPERLINK(\"http://x\")", "\"'=HYPERLINK(\"\"http://x\"\")\""},
      {"+1", "'+1"},
      {"-5,x", "\"'-5,x\""},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"\tTAB", "'\tTAB"},
      {"\rCR", "\"'\rCR\""},
      {"SN-1=2", "SN-1=2"},
  };
  {
    auto store = rec::open_store("r.db", rec::OpenMode::Create);
    for (const Case &c : cases) {
      rec::Run run = make_run(c.dut, "s1", "2026-12-01T08:00:00.000Z", rec::kFail, {"ring"});
      run.duration_ms = 1234;
      run.steps[2].why = hostile;
      record(*store, run);
    }
  }
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"records", "--db", "r.db"},
        {"records", "--db", "r.db", "show", hostile},
        {"records", "--db", "r.db", "yield", "--by", "station"}}) {
    const Result r = trnctl(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('\x1d'), std::string::npos) << r.out;
  }
  EXPECT_TRUE(contains(trnctl({"records", "--db", "r.db", "show", hostile}).out,
                       "dut       \\x1b]0;pwned\\x07\\x1b[2J (try 1)"));

  std::set<std::string> json_duts;
  for (const std::string &line : trnctl({"records", "--db", "r.db", "--json"}).lines)
    json_duts.insert(Json::parse(line)["dut"].get<std::string>());
  std::set<std::string> csv_cells;
  const Result csv = trnctl({"records", "--db", "r.db", "--csv"});
  // The records, oldest last; each line's second cell, and its numbers.
  for (size_t i = 1; i < csv.lines.size(); ++i) {
    const std::string &line = csv.lines[i];
    EXPECT_TRUE(contains(line, ",1,1,trnctl,1.1.1,,,,,1234,0,0,")) << line;
    const size_t from = line.find(',') + 1;
    const size_t to = line.find(",s1,ann,", from);
    csv_cells.insert(line.substr(from, to - from));
  }
  for (const Case &c : cases) {
    EXPECT_EQ(json_duts.count(c.dut), 1u) << c.dut;
    EXPECT_EQ(csv_cells.count(c.csv_cell), 1u) << c.csv_cell;
  }
}

// Where this binary's libpq is, the one trnctl loads: "" when unknown.
std::string libpq_file() {
  Dl_info info{};
  char real[PATH_MAX];
  if (!dladdr(reinterpret_cast<void *>(&PQlibVersion), &info) || !info.dli_fname ||
      !realpath(info.dli_fname, real))
    return "";
  return real;
}

// In trnctl's child: libpq replaced by an empty file, in a mount namespace
// of the child's own.
bool without_libpq() {
  static const std::string file = libpq_file();
  return !file.empty() && unshare(CLONE_NEWNS) == 0 &&
         mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         mount("/dev/null", file.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

// Without a loadable libpq, what needs the line's database ends with status
// 1 and names the library; the local records still work.
TEST(RecordsCommand, NoLibpq) {
  WorkDir dir;
  ASSERT_TRUE(dir.ok());
  rec::open_store("r.db", rec::OpenMode::Create);
  unsetenv("TRN_RECORDS_URL");
  if (trnctl({"records", "--db", "r.db"}, without_libpq).status == 77)
    GTEST_SKIP() << "cannot hide libpq (needs root for a private mount namespace)";
  const std::vector<std::vector<std::string>> cases = {
      {"records", "--db", "postgresql:///line?host=/nonexistent", "yield"},
      {"records", "--db", "r.db", "push", "--push", "host=/nonexistent"},
      {"-d", "/dev/null", "station", "--db", "r.db", "--push", "host=/nonexistent"},
      {"-d", "/dev/null", "selftest", "--dut", "A", "--push", "host=/nonexistent"},
  };
  for (const auto &args : cases) {
    const Result r = trnctl(args, without_libpq);
    EXPECT_EQ(r.status, 1) << args[2] << ": " << r.err;
    EXPECT_TRUE(contains(r.err, "the PostgreSQL client library (libpq5) cannot be used")) << r.err;
  }
  EXPECT_EQ(trnctl({"records", "--db", "r.db", "yield"}, without_libpq).status, 0);
}

}  // namespace
