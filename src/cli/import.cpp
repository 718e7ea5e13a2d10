/*
 * Reads a JSON array of memories one element at a time, turns each into a request body and posts
 * it from a small pool of threads. The command's thread runs the loop: scan, map, check the
 * organisation once, queue; the workers send, retry and record. Both sides share a tally under one
 * mutex, while the credentials have a mutex of their own. The queue is bounded, so a slow service
 * slows the reading instead of filling memory. Finish must come before the tally and the first
 * fatal error are read without the lock. A dry run follows the same loop but starts no workers and
 * sends nothing.
 */
#include "cli/import.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/api.h"
#include "cli/commands.h"
#include "cli/helpers.h"
#include "cli/stats.h"
#include "exits/exits.h"
#include "platform/clock.h"
#include "platform/filereader.h"
#include "platform/fs.h"
#include "platform/signals.h"
#include "platform/thread.h"
#include "render/render.h"
#include "residency/residency.h"
#include "util/jsonstream.h"
#include "util/quote.h"
#include "util/strings.h"

namespace zindle::cli {

namespace {

using nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

// Also the number of worker threads, since each worker has one request in flight.
constexpr long long kDefaultConcurrency = 4;
constexpr long long kMaxConcurrency = 16;
// Remember's own deadline (one memory per request).
constexpr auto kRequestTimeout = std::chrono::seconds(30);
// 429 and 503 are sent again after the service's Retry-After, at most this
// many times per element, each wait at most a minute.
constexpr int kMaxRetries = 5;
// Used when Retry-After is missing or is not a short plain number.
constexpr auto kDefaultRetryWait = std::chrono::seconds(1);
constexpr auto kMaxRetryWait = std::chrono::seconds(60);
// Credentials are read again (and refreshed when they are about to expire)
// this often during a long import.
constexpr auto kCredentialsCheck = std::chrono::seconds(30);
// Serves twice: as the least time between two progress lines, and as the longest sleep of the
// queue waits, so that they notice an interrupt, which notifies no condition variable.
constexpr auto kProgressEvery = std::chrono::milliseconds(100);
// Distinct refusal reasons and skipped member names kept for the summary;
// beyond these they are counted together, so memory stays bounded whatever
// the file holds.
constexpr std::size_t kMaxReasons = 64;
constexpr std::size_t kMaxSkippedNames = 32;
// These two are ordinary keys in the same maps as the real reasons and names, so a map can hold
// one entry more than its limit: 65 reasons, 33 names.
constexpr const char* kOtherReasons = "other reasons";
constexpr const char* kOtherMembers = "other members";
// Threads that only send requests need little stack.
constexpr std::size_t kWorkerStack = 1024 * 1024;

// The flags write into this through raw pointers, and the run closure shares its ownership.
// namespace_ and prefix exclude each other, which is checked before any input is read.
struct importOptions {
  std::string namespace_;
  std::string prefix;
  std::string report;
  long long concurrency = kDefaultConcurrency;
  bool dryRun = false;
  bool yes = false;
};

// ------------------------------------------------------------ one element

// Members of an exported memory that the remember request carries, and
// those it reads for another purpose; every other member is skipped and
// named in the summary.
bool carried(std::string_view name) {
  // org_id is listed although it is not sent: it feeds the organisation check. created_at is
  // absent because mapElement decides about it case by case.
  static const char* const names[] = {"content",     "content_type", "namespace", "metadata",
                                      "tags",        "visibility",   "team_id",   "session_id",
                                      "occurred_at", "expires_at",   "org_id"};
  return std::any_of(std::begin(names), std::end(names), [&](const char* n) { return name == n; });
}

// Seconds since the epoch of an ISO-8601 date-time ("2025-01-31T08:00:00Z",
// fractions and "+05:30" offsets allowed); nothing when it is not one.
std::optional<double> parseIsoTime(const std::string& text) {
  // n receives how many characters the date and time took up, so the zone can be cut off behind
  // them.
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, n = 0;
  double s = 0;
  // Six conversions are expected: the separator (T or a blank) is matched but suppressed, and %n
  // does not count towards the result.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d%*1[T ]%2d:%2d:%lf%n", &y, &mo, &d, &h, &mi, &s, &n) <
      6) {
    return std::nullopt;
  }
  // Rejects days the calendar does not have, such as 2025-02-30, which the digit pattern alone
  // lets through.
  const std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(mo),
                                        std::chrono::day(d)};
  // Seconds may run to just under 61, which leaves room for a leap second.
  if (!ymd.ok() || h > 23 || mi > 59 || s >= 61) return std::nullopt;
  std::string zone = text.substr(static_cast<std::size_t>(n));
  double offset = 0;
  // A time without a zone is taken as UTC, like one that ends in Z.
  if (!zone.empty() && zone != "Z" && zone != "z") {
    int oh = 0, om = 0;
    if ((zone[0] != '+' && zone[0] != '-') ||
        std::sscanf(zone.c_str() + 1, "%2d:%2d", &oh, &om) != 2)
      return std::nullopt;
    offset = (zone[0] == '-' ? -1 : 1) * (oh * 3600.0 + om * 60.0);
  }
  // The offset is subtracted because a zone ahead of UTC reaches the same clock time earlier.
  // "1970-01-02T00:30:00+01:00" gives 1 day, 86400 + 1800 - 3600 = 84600.
  const double days = std::chrono::sys_days(ymd).time_since_epoch().count();
  return days * 86400 + h * 3600 + mi * 60 + s - offset;
}

// One element made into a request body, or the reason it is refused here.
struct Mapped {
  json body;
  std::string ns;       // the namespace sent ("" when the service files it)
  std::string refusal;  // not empty when refused locally
  std::string orgID;    // the organisation the file says it came from
};

// Counts of members that were not carried, by name.
class Skipped {
 public:
  // Once 32 names are known, a new one is counted under the shared key, while names already in the
  // map keep their own counts. try_emplace returns the existing entry when that shared key is
  // there already.
  void Add(const std::string& name) {
    auto it = counts_.find(name);
    if (it == counts_.end()) {
      it = counts_.try_emplace(counts_.size() >= kMaxSkippedNames ? kOtherMembers : name, 0).first;
    }
    ++it->second;
  }
  const std::map<std::string, std::uint64_t>& counts() const { return counts_; }

 private:
  std::map<std::string, std::uint64_t> counts_;
};

// Points into `obj`, so the object must outlive the result and keep that member. A member of
// another type is treated like a missing one, which lets the callers test for null alone.
const std::string* stringMember(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// The caller holds the tally's mutex, since `skipped` is part of the tally. `now` is one moment
// taken for the whole run. A refusal leaves the body unfinished, so `refusal` has to be tested
// before `body` is used.
Mapped mapElement(std::string_view text, const importOptions& o, Skipped& skipped, double now) {
  Mapped m;
  json el;
  try {
    el = json::parse(text);
  } catch (const json::exception&) {
    // The scanner accepted it, so only the text inside a string can be at
    // fault: bytes that are not UTF-8.
    m.refusal = "not valid UTF-8";
    return m;
  }
  if (!el.is_object()) {
    m.refusal = "not an object";
    return m;
  }
  // The namespace is settled before the content is checked, so that a refusal for missing content
  // can still name it in the report. With prefix "old/" and namespace "notes" the result is
  // "old/notes"; an element without a namespace gets no prefix and stays empty.
  const std::string* ns = stringMember(el, "namespace");
  if (!o.namespace_.empty()) {
    m.ns = o.namespace_;
  } else if (ns != nullptr && !ns->empty()) {
    m.ns = o.prefix + *ns;
  }
  const std::string* content = stringMember(el, "content");
  // Trimming serves the test alone: the content is sent with its white space as it was.
  if (content == nullptr || util::TrimSpace(*content).empty()) {
    m.refusal = "no content";
    return m;
  }
  for (const auto& [name, value] : el.items()) {
    // Without an occurred_at string, created_at is not named as skipped, because it can then be
    // sent in its place.
    if (!carried(name) && !(name == "created_at" && stringMember(el, "occurred_at") == nullptr)) {
      skipped.Add(name);
    }
  }
  if (const std::string* org = stringMember(el, "org_id")) m.orgID = *org;

  json& b = m.body;
  b = json::object();
  b["content"] = *content;
  const std::string* type = stringMember(el, "content_type");
  b["content_type"] = type != nullptr && !type->empty() ? *type : "text";
  if (!m.ns.empty()) b["namespace"] = m.ns;
  // Tags live in metadata in the request; the export lists them beside it.
  json metadata =
      el.contains("metadata") && el["metadata"].is_object() ? el["metadata"] : json::object();
  // Tags already inside metadata win; the list beside it fills in just when metadata has none.
  if (!metadata.contains("tags") && el.contains("tags") && el["tags"].is_array() &&
      !el["tags"].empty()) {
    metadata["tags"] = el["tags"];
  }
  if (!metadata.empty()) b["metadata"] = std::move(metadata);
  // Empty strings are left out rather than sent as values.
  for (const char* key : {"visibility", "team_id", "session_id"}) {
    const std::string* v = stringMember(el, key);
    if (v != nullptr && !v->empty()) b[key] = *v;
  }
  // When it happened: the original time, else when it was stored.
  const std::string* occurred = stringMember(el, "occurred_at");
  if (occurred == nullptr || occurred->empty()) occurred = stringMember(el, "created_at");
  if (occurred != nullptr && !occurred->empty()) b["occurred_at"] = *occurred;
  // An expiry stays an expiry: the time left becomes the lifetime.
  if (const std::string* expires = stringMember(el, "expires_at"); expires != nullptr) {
    if (auto t = parseIsoTime(*expires)) {
      // Measured against the start of the import, not the moment this element is sent.
      const double left = *t - now;
      if (left <= 0) {
        m.refusal = "expired before the import";
        return m;
      }
      // The lifetime is whole seconds, rounded up in effect and never under a minute: 90.2 seconds
      // left become 91, and 12 seconds left become 60.
      b["ttl_seconds"] = std::max<long long>(60, static_cast<long long>(left + 0.999));
    }
  }
  // The namespaces come from the service that exported them: one that
  // resembles another is meant, not a typo.
  b["allow_duplicate"] = true;
  return m;
}

// ---------------------------------------------------------------- outcomes

struct ReasonGroup {
  // `exit` is set by the refusal that opens the group and stays as it is for later ones, also in
  // the shared group for other reasons.
  std::uint64_t count = 0;
  int exit = exits::kFailure;
};

// What the import did so far. Guarded by `mu` while the senders run.
struct Tally {
  // `read` is counted when an element is scanned, the next three when its outcome is known. While
  // the import runs, read exceeds done() by the jobs queued or in flight; after a stop, the
  // difference is what was dropped or failed without an answer.
  std::uint64_t read = 0;
  std::uint64_t stored = 0;
  std::uint64_t present = 0;
  std::uint64_t refused = 0;
  std::map<std::string, ReasonGroup> reasons;
  Skipped skipped;
  std::map<std::string, std::uint64_t> namespaces;  // dry run: what would be sent

  std::uint64_t done() const { return stored + present + refused; }

  // Looks for the reason itself first, so a known reason keeps growing after the limit is reached
  // and just new ones go to the shared group.
  void Refuse(const std::string& reason, int exit) {
    ++refused;
    auto it = reasons.find(reason);
    if (it == reasons.end()) {
      const std::string key = reasons.size() >= kMaxReasons ? kOtherReasons : reason;
      it = reasons.try_emplace(key, ReasonGroup{0, exit}).first;
    }
    ++it->second.count;
  }

  // The reasons, most frequent first (in the order of their texts among
  // equals, so the senders' timing never changes the summary).
  std::vector<std::pair<std::string, ReasonGroup>> Ranked() const {
    std::vector<std::pair<std::string, ReasonGroup>> out(reasons.begin(), reasons.end());
    // The map hands the reasons over sorted by text, and a stable sort keeps that order among
    // equal counts; a plain sort would not promise it.
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return a.second.count > b.second.count; });
    return out;
  }

  // The exit status of the refusals' most frequent kind.
  int RefusalExit() const {
    // Counts are added up per exit status, not per reason: two reasons with 3 refusals each and
    // the same status (6) outweigh one reason with 5. On a tie the lower status wins, because the
    // map is walked upwards and a later one must be strictly greater.
    std::map<int, std::uint64_t> byExit;
    for (const auto& [reason, g] : reasons) byExit[g.exit] += g.count;
    int exit = exits::kFailure;
    std::uint64_t most = 0;
    for (const auto& [code, count] : byExit) {
      if (count > most) {
        most = count;
        exit = code;
      }
    }
    return exit;
  }
};

// The service's reason for refusing one memory: its status and the
// answer's `detail` when that is a text, else the answer on one line.
std::string reasonOf(const api::Response& r) {
  std::string why;
  // Parsed without exceptions: an answer that is not JSON, such as a proxy's error page, simply
  // fails the object test and is used as text.
  const json doc = json::parse(r.Body, nullptr, false);
  if (doc.is_object() && doc.contains("detail") && doc["detail"].is_string()) {
    why = doc["detail"].get<std::string>();
  } else {
    why = r.Body;
  }
  // Putting the text on one line and cutting it at 200 code points keeps the grouping keys short
  // and lets answers that differ just in white space count as one reason.
  why = oneLine(why, 200);
  return std::to_string(r.Status) + (why.empty() ? "" : " " + why);
}

std::chrono::milliseconds retryWait(const api::Response& r) {
  const std::string v(util::TrimSpace(r.Header.Get("Retry-After")));
  std::chrono::milliseconds wait = kDefaultRetryWait;
  // Fewer than six digits means std::stoi cannot overflow. The date form of Retry-After fails the
  // digit test and gets the default. So "5" waits 5 seconds, "120" is cut to 60, and a date waits
  // 1.
  if (!v.empty() && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
      v.size() < 6) {
    wait = std::chrono::seconds(std::stoi(v));
  }
  return std::min<std::chrono::milliseconds>(wait, kMaxRetryWait);
}

// -------------------------------------------------------------- the import

struct Job {
  // index and ns are not sent from here; they identify the element in the report if the service
  // refuses it.
  std::uint64_t index = 0;
  std::string ns;
  json body;
};

// Owns the workers and the queue between them and the command's thread. Start, Queue and Finish
// belong to that one thread. `report` may be null; it and `interrupt` are borrowed and must
// outlive this object.
class Importer {
 public:
  Importer(const std::string& env, config::Credentials creds, int concurrency,
           platform::AtomicFile* report, const platform::InterruptRequest& interrupt)
      : env_(env),
        creds_(std::move(creds)),
        concurrency_(concurrency),
        report_(report),
        interrupt_(interrupt),
        checked_(SteadyClock::now()) {}

  // Runs when the command leaves early by an exception. The callback is dropped first, because it
  // refers to locals of the command that are already gone by then. The workers use this object's
  // members, so they have to be joined before those are destroyed. After a normal Finish there is
  // nothing left to wait for.
  ~Importer() {
    onProgress = nullptr;
    Finish();
  }

  void Start() {
    for (int i = 0; i < concurrency_; ++i) {
      workers_.emplace_back([this] { Work(); }, kWorkerStack);
    }
  }

  // Waits for room in the queue, then queues the job; false once the import
  // is stopping (the job is not sent).
  bool Queue(Job job) {
    // Holds at most two waiting jobs per worker, so 8 with the default of 4: enough to keep the
    // workers busy without reading far ahead.
    std::unique_lock lock(mu_);
    while (queue_.size() >= static_cast<std::size_t>(2 * concurrency_) && !Stopping()) {
      space_.wait_for(lock, kProgressEvery);
      // The progress callback locks this same mutex to read the tally, so calling it with the lock
      // held would deadlock.
      lock.unlock();
      Progress();
      lock.lock();
    }
    // Tested again after the wait, which also ends on a stop. The refused job has been counted as
    // read but gets no outcome, which later marks the import as incomplete.
    if (Stopping()) return false;
    queue_.push_back(std::move(job));
    ready_.notify_one();
    return true;
  }

  // No more jobs: waits until the queued ones are answered (or dropped
  // when stopping) and the threads have ended.
  void Finish() {
    {
      std::unique_lock lock(mu_);
      // Tells idle workers to leave once the queue is empty; without the notification they would
      // sleep on.
      closed_ = true;
      ready_.notify_all();
      // Both conditions are needed: an empty queue can still have requests in flight. A worker
      // takes a job and raises active_ under one lock, so no job is missed in between.
      while (active_ > 0 || !queue_.empty()) {
        idle_.wait_for(lock, kProgressEvery);
        // On a stop, waiting jobs are dropped here, while requests already in flight are still
        // waited for.
        if (Stopping()) queue_.clear();
        lock.unlock();
        Progress();
        lock.lock();
      }
    }
    // Joined after the lock is released, since a worker needs the mutex to see that it should end.
    for (auto& w : workers_) w.Join();
    workers_.clear();
  }

  // Takes the mutex itself, so the caller must not hold it.
  void RefuseLocally(std::uint64_t index, const std::string& ns, const std::string& reason) {
    std::lock_guard lock(mu_);
    tally_.Refuse(reason, exits::kFailure);
    writeReport(index, ns, reason);
  }

  // Needs no lock of its own and is called both with and without mu_ held. A stop has two sources:
  // the user's interrupt, or a failure seen by a sender or the report writer.
  bool Stopping() const { return interrupt_.Requested() || stop_.load(); }
  bool Interrupted() const { return interrupt_.Requested(); }

  // The first failure that stopped the import (unreachable, signed out,
  // wrong region).
  const std::optional<Error>& fatal() const { return fatal_; }
  // Needs mu() while workers run; after Finish, or when none were started, it can be read freely.
  Tally& tally() { return tally_; }
  std::mutex& mu() { return mu_; }

  // Shows the progress line when one is due (the command's thread only).
  std::function<void()> onProgress;

 private:
  void Progress() {
    if (onProgress) onProgress();
  }

  void Work() {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mu_);
        // A closed queue is still worked off: the thread ends when it finds no job, not as soon as
        // closed_ is set.
        ready_.wait(lock, [&] { return !queue_.empty() || closed_; });
        if (queue_.empty()) return;
        job = std::move(queue_.front());
        queue_.pop_front();
        space_.notify_one();
        // Drops the job unsent and without an outcome, then wakes Finish, which may be waiting for
        // the queue to empty.
        if (Stopping()) {
          idle_.notify_all();
          continue;
        }
        ++active_;
      }
      try {
        const api::Response r = Send(job);
        Record(job, r);
      } catch (const Error& err) {
        std::lock_guard lock(mu_);
        // The first error is kept, because those that follow from other senders are usually the
        // same trouble again. The failed job gets no outcome in the tally.
        if (!fatal_) fatal_ = err;
        stop_.store(true);
      } catch (const std::exception& e) {
        std::lock_guard lock(mu_);
        if (!fatal_) fatal_ = Error(e.what());
        stop_.store(true);
      }
      // Reached after success and after both handlers, whose own locks have ended by now. Without
      // the decrement Finish would wait for ever.
      std::lock_guard lock(mu_);
      --active_;
      idle_.notify_all();
    }
  }

  // A copy of the credentials for one request; every so often they are
  // read again from the file (refreshed first when about to expire), with
  // the URL a re-targeting saved.
  config::Credentials current() {
    // Held through the reload, so one sender reads or refreshes the credentials while the others
    // wait and then copy its result. An error thrown here ends up in Work and stops the import.
    std::lock_guard lock(credMu_);
    if (SteadyClock::now() - checked_ > kCredentialsCheck) {
      creds_ = api::RequireCreds(env_);
      checked_ = SteadyClock::now();
    }
    return creds_;
  }

  api::Response Send(const Job& job) {
    // With 5 retries an element is sent at most 6 times, not counting a resend to another cell.
    // The credentials are fetched anew on each round, so a retry uses a moved URL or a refreshed
    // sign-in.
    for (int attempt = 0;; ++attempt) {
      config::Credentials c = current();
      api::Response r = api::doRequest(c, "POST", "/api/v1/memories", job.body, kRequestTimeout);
      // The answer from the new cell replaces the refusal and goes through the same retry test
      // below.
      if (residency::ParseRefusal(r.Status, r.Body)) r = Retarget(c, job);
      if ((r.Status == 429 || r.Status == 503) && attempt < kMaxRetries && !Stopping()) {
        Wait(retryWait(r));
        // When the import stops during the wait, the last 429 or 503 is returned and recorded like
        // any other refusal.
        if (!Stopping()) continue;
      }
      return r;
    }
  }

  // A residency refusal: the first sender to see it moves the shared
  // credentials (one notice, one save) and sends again; one that finds
  // them moved already sends again to the new cell.
  api::Response Retarget(const config::Credentials& used, const Job& job) {
    std::unique_lock lock(credMu_);
    // `used` is the copy the refused request was sent with. An equal URL means nobody has moved
    // the credentials yet. The lock stays held during that request, so other refused senders wait
    // here and then find a different URL.
    if (creds_.ZindleURL == used.ZindleURL) {
      return api::Request(creds_, "POST", "/api/v1/memories", job.body, kRequestTimeout);
    }
    // A copy lets the lock go before the request, so senders that merely follow the move do not
    // queue behind one another.
    config::Credentials moved = creds_;
    lock.unlock();
    return api::Request(moved, "POST", "/api/v1/memories", job.body, kRequestTimeout);
  }

  void Wait(std::chrono::milliseconds d) {
    const auto until = SteadyClock::now() + d;
    std::unique_lock lock(mu_);
    while (SteadyClock::now() < until && !Stopping()) {
      // Sleeps in slices of at most 50 ms, since nothing notifies this variable; one long sleep
      // could hold up an interrupt for a minute. The mutex is free while it sleeps.
      waitCv_.wait_for(lock, std::min<SteadyClock::duration>(until - SteadyClock::now(),
                                                             std::chrono::milliseconds(50)));
    }
  }

  void Record(const Job& job, const api::Response& r) {
    std::lock_guard lock(mu_);
    if (r.Status == 200 || r.Status == 201) {
      const json doc = json::parse(r.Body, nullptr, false);
      const json& dedup = api::getObject(doc, "dedup");
      // The conditional yields the counter itself, so exactly one of the two goes up. Content the
      // service already held counts as present.
      ++(api::getBool(dedup, "deduplicated") ? tally_.present : tally_.stored);
      return;
    }
    const std::string reason = reasonOf(r);
    tally_.Refuse(reason, exits::ForStatus(r.Status));
    writeReport(job.index, job.ns, reason);
    // A sign-in that no longer works refuses every element alike.
    if (r.Status == 401) stop_.store(true);
  }

  // One JSON line per refused element (under `mu_`).
  void writeReport(std::uint64_t index, const std::string& ns, const std::string& reason) {
    // After one failed write no more are tried.
    if (report_ == nullptr || reportFailed_) return;
    const json line = {{"index", index}, {"namespace", ns}, {"reason", reason}};
    try {
      // Invalid UTF-8 is replaced, because dump would otherwise throw on it, and a reason can hold
      // raw bytes of an answer that was not JSON.
      report_->Write(line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
    } catch (const Error& err) {
      reportFailed_ = true;
      if (!fatal_) fatal_ = err;
      stop_.store(true);
    }
  }

  const std::string env_;
  // Guards creds_ and checked_. It is never held together with mu_, so the two have no order to
  // keep.
  std::mutex credMu_;
  config::Credentials creds_;
  const int concurrency_;
  platform::AtomicFile* report_;
  bool reportFailed_ = false;
  const platform::InterruptRequest& interrupt_;
  SteadyClock::time_point checked_;

  // Guards the queue, closed_, active_, fatal_, the tally and writes to the report.
  std::mutex mu_;
  std::condition_variable ready_;   // a job was queued, or no more will be
  std::condition_variable space_;   // a job was taken
  std::condition_variable idle_;    // a job was answered
  std::condition_variable waitCv_;  // never notified: waits that watch the stop
  std::deque<Job> queue_;
  bool closed_ = false;
  // Jobs taken from the queue whose outcome is not yet recorded.
  int active_ = 0;
  std::atomic<bool> stop_{false};
  std::optional<Error> fatal_;
  Tally tally_;
  std::vector<platform::Thread> workers_;
};

// ----------------------------------------------------------------- output

std::string plural(std::uint64_t n, const char* one, const char* many) {
  return thousands(static_cast<std::int64_t>(n)) + " " + (n == 1 ? one : many);
}

// Keeps the ranking of the text output, so the first entry is the most frequent reason.
json refusalsJSON(const Tally& t) {
  json out = json::array();
  for (const auto& [reason, g] : t.Ranked()) {
    out.push_back({{"count", g.count}, {"exit", g.exit}, {"reason", reason}});
  }
  return out;
}

void printSkipped(const Tally& t) {
  if (t.skipped.counts().empty()) return;
  std::vector<std::string> names;
  for (const auto& [name, count] : t.skipped.counts()) {
    // Names come from the imported file, so they are escaped before they reach the terminal.
    names.push_back(shownLine(name) + " (" + thousands(static_cast<std::int64_t>(count)) + ")");
  }
  render::Muted("  Not carried (no place in a memory request): " + util::Join(names, ", ") + ".");
}

void printRefusals(const Tally& t) {
  for (const auto& [reason, g] : t.Ranked()) {
    // A reason can quote the service's answer, hence the escaping.
    render::Echo("  " + thousands(static_cast<std::int64_t>(g.count)) + " × " + shownLine(reason));
  }
}

// `complete` and the refusals are separate matters: a run that answered every element but had some
// refused is complete, yet still gets the warning form in text mode.
void printSummary(const Tally& t, bool complete, const std::string& reportPath) {
  if (render::JSONMode()) {
    const json doc = {{"already_present", t.present},
                      {"complete", complete},
                      {"read", t.read},
                      {"refused", t.refused},
                      {"refusals", refusalsJSON(t)},
                      {"skipped_members", t.skipped.counts()},
                      {"stored", t.stored}};
    render::JSON(doc.dump(2, ' ', false, json::error_handler_t::replace));
    return;
  }
  const std::string counts = thousands(static_cast<std::int64_t>(t.stored)) + " stored, " +
                             thousands(static_cast<std::int64_t>(t.present)) + " already present";
  if (complete && t.refused == 0) {
    render::Success("✓ Imported " + plural(t.read, "memory", "memories") + ": " + counts + ".");
  } else {
    // The numbers need not add up after a stop. With 10 read, 6 stored, 2 present and 1 refused it
    // says 8 of 10, and the tenth is one that was dropped or failed.
    render::Warn("⚠ Imported " + thousands(static_cast<std::int64_t>(t.stored + t.present)) +
                 " of " + plural(t.read, "memory", "memories") + " read: " + counts + ", " +
                 thousands(static_cast<std::int64_t>(t.refused)) + " refused.");
    printRefusals(t);
  }
  printSkipped(t);
  if (t.refused > 0 && !reportPath.empty()) {
    render::Muted("  The refused elements are listed in " + reportPath + ".");
  }
}

// Uses the per-namespace counts, which are filled in a dry run alone; their sum is what would be
// sent.
void printDryRun(const Tally& t) {
  std::uint64_t sent = 0;
  for (const auto& [ns, n] : t.namespaces) sent += n;
  if (render::JSONMode()) {
    json namespaces = json::array();
    for (const auto& [ns, n] : t.namespaces) {
      namespaces.push_back({{"count", n}, {"namespace", ns}});
    }
    const json doc = {{"dry_run", true},
                      {"namespaces", namespaces},
                      {"read", t.read},
                      {"refused", t.refused},
                      {"refusals", refusalsJSON(t)},
                      {"skipped_members", t.skipped.counts()},
                      {"would_send", sent}};
    render::JSON(doc.dump(2, ' ', false, json::error_handler_t::replace));
    return;
  }
  std::vector<std::vector<std::string>> rows;
  for (const auto& [ns, n] : t.namespaces) {
    // An empty key stands for elements sent without a namespace, which the service files itself.
    // JSON output keeps the empty string.
    rows.push_back({ns.empty() ? "(filed by topic)" : ns, thousands(static_cast<std::int64_t>(n))});
  }
  render::Table("", {"NAMESPACE", "MEMORIES"}, shownCells(std::move(rows)));
  render::Echo("Dry run: " + plural(sent, "memory", "memories") + " would be sent, " +
               thousands(static_cast<std::int64_t>(t.refused)) +
               " refused here; nothing was sent.");
  printRefusals(t);
  printSkipped(t);
}

// The error for a file that stops being JSON: where, and what was done.
Error badFile(const util::ArrayStream& s, const std::string& name, bool dryRun) {
  // The number of elements handed out is also the zero-based index of the next one: after 3 good
  // elements the error is at index 3.
  const std::string before = std::to_string(s.count());
  return exits::New("Invalid JSON in " + name + " at byte " + std::to_string(s.errorOffset()) +
                        " (array index " + before + "): " + s.error() + ". Stopped there" +
                        (dryRun ? ""
                                : "; the " + before +
                                      " elements before it were handled as "
                                      "summarised, and what was stored stays") +
                        ".",
                    exits::kFailure);
}

std::string formatDuration(std::chrono::seconds s) {
  const long long total = s.count();
  char buf[32];
  // Hours appear when there are any: 3725 seconds give "1:02:05", 125 give "2:05".
  if (total >= 3600) {
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", total / 3600, total / 60 % 60, total % 60);
  } else {
    std::snprintf(buf, sizeof buf, "%lld:%02lld", total / 60, total % 60);
  }
  return buf;
}

// Counts the elements of the array in `path`, for the progress line's
// total: 0 when the file cannot be read or is not an array.
std::uint64_t countElements(const std::string& path) {
  try {
    // Opens the file a second time, so the reader used for the import keeps its position.
    platform::FileReader file(path);
    util::ArrayStream s([&](char* buf, std::size_t n) { return file.Read(buf, n); }, 1 << 20);
    std::string_view e;
    util::ArrayStream::Step step;
    while ((step = s.Next(e)) == util::ArrayStream::Step::kElement) {
    }
    // A file that breaks off gives no total; the import's own pass then reports where.
    return step == util::ArrayStream::Step::kEnd ? s.count() : 0;
  } catch (const Error&) {
    return 0;
  }
}

}  // namespace

// The rate is the average since the start, not the current speed. With 1500 of 6000 done in 30
// seconds it is 50 per second, and the remaining 4500 take 90 seconds: "1:30 left".
std::string importProgressLine(std::uint64_t done, std::uint64_t total,
                               SteadyClock::duration elapsed) {
  const double secs = std::chrono::duration<double>(elapsed).count();
  const double rate = secs > 0 ? static_cast<double>(done) / secs : 0;
  std::string line = "  " + thousands(static_cast<std::int64_t>(done));
  if (total > 0) line += " / " + thousands(static_cast<std::int64_t>(total));
  line += " memories  ·  " + thousands(static_cast<std::int64_t>(rate + 0.5)) + "/s";
  // The counts are unsigned, so done beyond total would wrap to a huge remainder; that can happen
  // when the file grows after it was counted. A zero rate would divide by zero.
  if (total > 0 && rate > 0 && done <= total) {
    const auto left = std::chrono::seconds(static_cast<long long>((total - done) / rate + 0.5));
    line += "  ·  " + formatDuration(left) + " left";
  }
  return line;
}

std::unique_ptr<Command> newImportCmd(Globals& g) {
  auto cmd = std::make_unique<Command>(
      "import [FILE|-]", "Store the memories of an export again.",
      "Store the memories of an export (`zindle export`) again, one remember request\n"
      "each: restore after a mistake, or move memories to another organisation, cell\n"
      "or service. Reads stdin when FILE is `-`, or when stdin is a pipe.\n"
      "\n"
      "  zindle export -o backup.json && zindle import backup.json\n"
      "  zindle import backup.json --dry-run\n"
      "  zindle --env india export | zindle import --namespace-prefix from-prod/\n"
      "\n"
      "Carried: content, content_type, namespace, metadata and tags, visibility,\n"
      "team_id, session_id, occurred_at (else created_at: when it happened) and\n"
      "expires_at (as the time left). Ids, versions and the rest are not carried.\n"
      "Content the service already holds is kept, not stored twice, so a second or\n"
      "interrupted import is simply run again.");
  // Shared with the run closure below, so the options the flags point to live as long as the
  // command can run. `g` is held by reference and must outlive the command.
  auto o = std::make_shared<importOptions>();
  cmd->args = MaximumNArgs(1);
  cmd->StringFlag(&o->namespace_, "namespace", 'n', "Put every memory in this namespace.");
  cmd->StringFlag(&o->prefix, "namespace-prefix", 0, "Prefix every memory's namespace with this.");
  cmd->BoolFlag(&o->dryRun, "dry-run", 0,
                "Read and check the whole file, print what would be sent, send nothing.");
  cmd->IntFlag(&o->concurrency, "concurrency", 0, "Requests in flight at once (1 to 16).");
  o->concurrency = kDefaultConcurrency;
  cmd->BoolFlag(&o->yes, "yes", 'y',
                "Import into another organisation than the file's without asking.");
  cmd->StringFlag(&o->report, "report", 0,
                  "Write every refused element to this file (JSON lines: index, namespace, "
                  "reason).");

  cmd->run = [&g, o](Command&, const std::vector<std::string>& args) {
    if (o->concurrency < 1 || o->concurrency > kMaxConcurrency) {
      throw exits::New("invalid --concurrency " + std::to_string(o->concurrency) +
                           " (choose 1 to " + std::to_string(kMaxConcurrency) + ")",
                       exits::kUsage);
    }
    if (!o->namespace_.empty() && !o->prefix.empty()) {
      throw exits::New("--namespace and --namespace-prefix cannot be used together", exits::kUsage);
    }
    std::optional<config::Credentials> creds;
    // Done before any input is opened, so a missing sign-in shows at once. A dry run leaves
    // `creds` empty and must not reach the code that dereferences it.
    if (!o->dryRun) creds = api::RequireCreds(g.env);

    // The input: a file, or standard input.
    const bool fromFile = !args.empty() && args[0] != "-";
    const std::string name = fromFile ? args[0] : "standard input";
    // An explicit `-` reads even from a terminal; no argument at a terminal is taken as a mistake.
    if (args.empty() && stdinIsTerminal()) {
      throw exits::New("Nothing to import. Pass an export file, or pipe one in.", exits::kUsage);
    }
    std::unique_ptr<platform::FileReader> file;
    if (fromFile) {
      try {
        file = std::make_unique<platform::FileReader>(args[0]);
      } catch (const Error& err) {
        throw exits::New("cannot read " + args[0] + ": " + err.message(), exits::kFailure);
      }
    }
    platform::Reader& in = fromFile ? static_cast<platform::Reader&>(*file) : stdinReader();

    const bool showProgress = render::IsTerminal(render::Stderr());
    // Counting reads the whole file once more, so it is done just when a progress line will be
    // shown, and just for a regular file, since a pipe cannot be read twice.
    const std::uint64_t total =
        showProgress && fromFile && file->IsRegular() ? countElements(args[0]) : 0;

    // Opened before the first request, so a path that cannot be written fails before anything is
    // sent. It is declared before the importer, which keeps a pointer to it, and so is destroyed
    // after it.
    std::optional<platform::AtomicFile> report;
    if (!o->report.empty() && !o->dryRun) {
      try {
        report.emplace(o->report, platform::AtomicWriteOptions{.mode = 0666, .applyUmask = true});
      } catch (const Error& err) {
        throw exits::New("cannot write " + o->report + ": " + err.message(), exits::kFailure);
      }
    }

    platform::InterruptRequest interrupt;
    Importer importer(g.env, creds.value_or(config::Credentials{}),
                      static_cast<int>(o->concurrency), report ? &*report : nullptr, interrupt);
    Tally& tally = importer.tally();
    const auto started = SteadyClock::now();
    // Set back by one interval so that the first call already shows a line.
    auto lastShown = started - kProgressEvery;
    bool progressShown = false;
    importer.onProgress = [&] {
      if (!showProgress) return;
      const auto now = SteadyClock::now();
      if (now - lastShown < kProgressEvery) return;
      lastShown = now;
      std::uint64_t done;
      {
        // Held just for the count; writing to a slow terminal under the lock would hold up the
        // senders.
        std::lock_guard lock(importer.mu());
        done = tally.done();
      }
      // Returns to the start of the line and erases it, so a shorter text leaves no remains of the
      // last one.
      render::Stderr().Write("\r\033[K" + importProgressLine(done, total, now - started));
      progressShown = true;
    };
    if (!o->dryRun) importer.Start();

    util::ArrayStream stream([&](char* buf, std::size_t n) { return in.Read(buf, n); });
    std::string_view text;
    util::ArrayStream::Step step = util::ArrayStream::Step::kEnd;
    bool orgChecked = false;
    const double now = platform::UnixSeconds(platform::Now());
    // The stop is tested before the next element is read, so `step` keeps its last value when the
    // loop ends that way.
    while (!importer.Stopping() &&
           (step = stream.Next(text)) == util::ArrayStream::Step::kElement) {
      const std::uint64_t index = stream.count() - 1;
      Mapped m;
      {
        // The senders update the same tally. The block ends before RefuseLocally, which locks the
        // mutex again.
        std::lock_guard lock(importer.mu());
        ++tally.read;
        m = mapElement(text, *o, tally.skipped, now);
      }
      if (!m.refusal.empty()) {
        importer.RefuseLocally(index, m.ns, m.refusal);
        continue;
      }
      if (o->dryRun) {
        // Needs no lock, as a dry run has no senders.
        ++tally.namespaces[m.ns];
        continue;
      }
      // The first accepted element that names an organisation settles the question for the whole
      // input; later ones are not compared.
      if (!orgChecked && !m.orgID.empty()) {
        orgChecked = true;
        // The active organisation goes before the sign-in's own. When neither is known there is
        // nothing to compare, and the import goes on.
        const std::string target = firstNonEmpty({creds->ActiveOrgID, creds->OrgID});
        if (!o->yes && !target.empty() && target != m.orgID) {
          const std::string what = "This export comes from organisation " + shownLine(m.orgID) +
                                   "; you are importing into " + shownLine(target) + ".";
          // Standard input carries the export here, so a question would take its answer out of the
          // data.
          if (!fromFile) {
            throw exits::New(what + " Pass --yes to import it anyway.", exits::kUsage);
          }
          if (!confirm(what + " Import anyway?")) {
            throw exits::New("Import cancelled; nothing was sent.", exits::kFailure);
          }
        }
      }
      // Leaves `step` at kElement, so the run is not mistaken for one that reached the end.
      if (!importer.Queue(Job{index, m.ns, std::move(m.body)})) break;
      importer.onProgress();
    }
    // From here on no other thread touches the tally or the fatal error, so both are read without
    // the lock.
    importer.Finish();
    if (progressShown) render::Stderr().Write("\r\033[K");

    if (o->dryRun) {
      // A broken file is reported instead of the table, since the counts would cover just the part
      // before the damage.
      if (step == util::ArrayStream::Step::kError) throw badFile(stream, name, true);
      printDryRun(tally);
      if (tally.refused > 0) {
        throw exits::New(std::to_string(tally.refused) + " of " + std::to_string(tally.read) +
                             " elements would be refused.",
                         exits::kFailure);
      }
      return;
    }

    const bool interrupted = importer.Interrupted();
    // Means that the input was read to its end and each element got an outcome; refusals count as
    // outcomes.
    const bool complete = step == util::ArrayStream::Step::kEnd && !interrupted &&
                          !importer.fatal() && tally.done() == tally.read;
    // Comes before the failures below are thrown, so the refusals listed so far are kept after a
    // stopped or interrupted import too.
    if (report) {
      try {
        report->Commit();
      } catch (const Error& err) {
        throw exits::New("cannot write " + o->report + ": " + err.message(), exits::kFailure);
      }
    }
    printSummary(tally, complete, o->report);

    const std::string again =
        " Run the same import again to finish: what is stored already is not stored twice.";
    // The checks run from the cause that stopped the import to the mildest result, and the first
    // that applies sets the message and the exit status. A fatal error keeps its own status.
    if (importer.fatal()) {
      const Error& err = *importer.fatal();
      throw exits::WrapAs(err,
                          err.message() + " The import stopped after " +
                              std::to_string(tally.done()) + " of " + std::to_string(tally.read) +
                              " elements read." + again,
                          exits::Code(err));
    }
    if (step == util::ArrayStream::Step::kError) {
      throw badFile(stream, name, false);
    }
    if (interrupted) {
      throw exits::New("Interrupted after " + std::to_string(tally.done()) + " of " +
                           std::to_string(tally.read) + " elements read." + again,
                       interrupt.Status());
    }
    if (tally.refused > 0) {
      // There is at least one group when something was refused, so front() exists. The reason
      // named is the most frequent single one, while the exit status comes from the totals per
      // status; the two can belong to different refusals.
      const auto ranked = tally.Ranked();
      throw exits::New(std::to_string(tally.refused) + " of " + std::to_string(tally.read) +
                           " memories were refused (most often: " + ranked.front().first + ")" +
                           (o->report.empty() ? "; --report FILE lists them."
                                              : "; they are listed in " + o->report + "."),
                       tally.RefusalExit());
    }
  };
  return cmd;
}

}  // namespace zindle::cli
