#pragma once

#include "env.h"
#include "measurement.h"
#include "provider.h"
#include "store.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace valdane::svc {

// How often an upstream may be asked, and how long it is left alone after it pushed back.
struct PacerConfig {
    std::int64_t interval_ms = 15000; // between two requests, plus up to jitter_ms
    std::int64_t jitter_ms = 5000;
    std::int64_t daily_budget = 500; // requests per UTC day; 0 = none allowed
    std::int64_t blocked_ms = 24LL * 3600 * 1000;
    std::int64_t rate_limited_ms = 3600LL * 1000;
};

class SectionReader;

// Turns and upstream state shared with the other instances behind the same outgoing address
// (fleet.h). A pacer given one takes every slot through it and keeps its state there.
class PacingShare {
  public:
    virtual ~PacingShare() = default;
    struct Slot {
        bool granted = false;
        std::int64_t next_ms = 0;     // wall ms from which the next slot is free
        std::int64_t budget_day = -1; // the day's count as the share holds it; -1 unknown
        std::int64_t budget_spent = 0;
    };
    // Takes the slot of upstream `name` when it is free at now_ms and today's budget allows one
    // more: the next one is then free gap_ms later. Not granted when the share cannot answer.
    virtual Slot TakeSlot(const std::string& name, std::int64_t now_ms, std::int64_t gap_ms,
                          std::int64_t daily_budget) = 0;
    // Suspension, broken mark and canary verdict as the last instance left them, with the
    // shared day's count; nullopt when nothing was kept or the share cannot answer.
    virtual std::optional<UpstreamState> Load(const std::string& name) = 0;
    virtual bool Save(const std::string& name, const UpstreamState& state) = 0;
};

// Reads interval_s, jitter_s, daily_budget, blocked_hours and rate_limited_hours into *config.
void ReadPacerConfig(SectionReader& reader, PacerConfig* config);

// Reads `proxy` (one proxy, as curl takes it) and `proxies`: a list of routes, each "direct" or
// a proxy URL (http, https, socks4, socks4a, socks5, socks5h), given once. Not both.
void ReadProxies(SectionReader& reader, std::string* proxy, std::vector<std::string>* proxies);

// A proxy as people may see it: "http://***@host:port" for "http://user:pass@host:port", so
// that credentials never reach a page, a log line or the store; "direct" stays as it is.
std::string ProxyLabel(std::string_view proxy);

// Politeness towards one upstream: spaces requests, counts a daily budget, keeps the
// suspension after a verification page or a 429, and the canary's verdict. It never waits:
// the engine's scheduler starts a measurement only at NextTurnMono(), and a provider whose
// Acquire says Wait hands its turn back (see Provider::Measure).
//
// The upstream may be reached by several routes, one per proxy (or "direct"): the upstream
// sees each exit address apart, so each route has its own spacing, daily budget and
// suspension; N routes allow N times the rate, and a route the upstream blocks rests alone
// while the others go on. The upstream counts as suspended only while every route is. The
// canary's time and the broken mark belong to the upstream, whatever route served them.
//
// Thread-safe. mutex_ guards every member below it; the store is written under it, so the
// saved state is always one the pacer has held. The state survives restarts through the
// store: by provider name, and with a list of proxies each route's as "NAME@LABEL" (see
// ProxyLabel); spacing does not (a restart costs at most one early request per route).
// Shared (see Share), both live in the share instead, under the same keys.
class Pacer {
  public:
    // `proxies` empty: one route, kept under `name` alone (the provider picks its proxy).
    Pacer(Env& env, Store& store, std::string name, PacerConfig config,
          const std::vector<std::string>& proxies = {});
    // From now on the turns and the state are the share's, read again before every request and
    // every change (other instances move them too). Before the first request.
    void Share(PacingShare* share);

    enum class Turn {
        Go,      // the request may go now; it is counted and the next slot reserved
        Wait,    // not yet: nothing is counted, ask again at NextTurnMono()
        Refused, // suspended: *refusal says why; nothing is sent
    };
    // On Go, *route (when given) is the route the request must take: an index into the
    // proxies given: the first free one after the route used last, so that they alternate.
    Turn Acquire(Measurement* refusal, std::size_t* route = nullptr);
    // When Acquire will next say Go or Refused (Env mono clock), in the past when it would
    // now: always while suspended (the refusal is immediate), the next UTC day once today's
    // budget is spent on every route.
    std::int64_t NextTurnMono() const;
    // Whether a request may go today, now or at a later turn: a route not suspended, with
    // budget left.
    bool Available() const;
    // The average spacing of two requests: what a place further back in the queue costs.
    std::int64_t TypicalGapMs() const {
        return (config_.interval_ms + config_.jitter_ms / 2) /
               static_cast<std::int64_t>(routes_.size());
    }

    // After a verification page (Blocked) or an HTTP 429 (RateLimited) met on `route`: for
    // the configured span, or `span_ms` when given.
    void Suspend(Status why, const std::string& detail, std::int64_t span_ms = 0,
                 std::size_t route = 0);
    // The next request goes by `route` while that route may go today at all: the canary that
    // checks what an unreadable page met there.
    void Prefer(std::size_t route);
    void SetBroken(bool broken, const std::string& why);
    // The canary's verdict, met on `route`.
    void SetCanary(Status status, const std::string& detail, std::size_t route = 0);
    UpstreamState Saved(); // a copy of the upstream's kept state
    // The canary verdict last met on `route`: the upstream's unless routes are kept apart.
    UpstreamState RouteSaved(std::size_t route) const;
    // "" without a list of proxies; else the people's name of `route`, "" for an index past it.
    std::string RouteLabel(std::size_t route) const;
    ProviderState State() const; // suspension and broken mark, for the home page
    // With a list of proxies, while some but not all rest: which, until when and why.
    std::string RoutesNote() const;

  private:
    struct Route {
        std::string key;   // in the store
        std::string label; // ProxyLabel; "" for the only route of a pacer without proxies
        std::int64_t next_slot_mono = 0;
        UpstreamState state; // suspension and budget; everything for an unnamed route
    };
    UpstreamState& Upstream() { return split_ ? own_ : routes_[0].state; }
    const UpstreamState& Upstream() const { return split_ ? own_ : routes_[0].state; }
    bool Usable(const Route& route, std::int64_t now) const; // not suspended, budget left
    bool Skipped(std::size_t route, std::int64_t now) const; // another route is wanted
    std::string Resting(std::int64_t now) const; // the suspended routes: label, until, why
    void Save(const std::string& key, const UpstreamState& state);
    void Refresh(); // under mutex_: the shared state, when shared

    Env& env_;
    Store& store_;
    const std::string name_;
    const PacerConfig config_;
    const bool split_; // routes kept apart, each under its own key
    mutable std::mutex mutex_;
    std::mt19937_64 random_;
    std::vector<Route> routes_;         // their number, keys and labels are fixed at construction
    std::size_t next_route_ = 0;        // where the next search for a free route starts
    std::optional<std::size_t> wanted_; // see Prefer
    UpstreamState own_;                 // canary and broken mark when routes are kept apart
    PacingShare* share_ = nullptr;
};

// A provider's Measure asks this: true when its request may go now (by *route, when given);
// otherwise *instead is what Measure returns: nothing on Wait (it is asked again at the next
// turn), the refusal on Refused.
bool Proceed(Pacer& pacer, std::optional<Measurement>* instead, std::size_t* route = nullptr);

} // namespace valdane::svc
