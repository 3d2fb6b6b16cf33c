// Write amplification of the groom selector's pick at steady state, beside
// greedy collection and an age-weighted cost-benefit pick, over a simulated
// log of LEBs and packets (no media: the policies alone). Uniform random
// single-packet overwrites at several over-provisioning levels, and a
// hot/cold load (80 % of the writes to 20 % of the sectors).
//
// WA = (host packets + packets the groomer copied) / host packets; the host
// share of the channel's write rate at that WA is 1 / WA. Collection keeps
// `keep` LEBs free (2 unless given): with the driver's free-space reserve
// (its high water mark in LEBs) the figures show what that reserve costs
// any pick.
//
//   bench_groom_wa [LEBS [PACKETS [KEEP]]]
#include <zamtrel/zmt_types.h>

#include "datapath/zmt_groomer.h"

#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

enum class Policy { greedy, driver, cost_benefit };

struct Sim {
    u32 lebs, per;
    u64 sectors;
    std::vector<u32> valid, erase;
    std::vector<u64> stamp;          // last write into the LEB
    std::vector<u32> where;          // sector -> LEB * per + slot, ~0 none
    std::vector<std::vector<u64>> owner;  // LEB slot -> sector, ~0 stale
    std::vector<u32> free_lebs;
    u32 open = 0, fill = 0;
    u64 now = 0, host = 0, copied = 0;
    Policy policy;
    u32 keep;       // free LEBs collection keeps

    Sim(u32 n, u32 p, u64 s, Policy pol, u32 k) : lebs(n), per(p), sectors(s), valid(n), erase(n), stamp(n),
        where(s, ~0u), owner(n, std::vector<u64>(p, ~0ull)), policy(pol), keep(k) {
        for (u32 i = 1; i < n; i++)
            free_lebs.push_back(i);
    }
    void place(u64 sector) {
        if (fill == per) {
            open = free_lebs.back();
            free_lebs.pop_back();
            fill = 0;
        }
        if (where[sector] != ~0u) {
            u32 w = where[sector];
            owner[w / per][w % per] = ~0ull;
            valid[w / per]--;
        }
        owner[open][fill] = sector;
        where[sector] = open * per + fill;
        valid[open]++;
        stamp[open] = now;
        fill++;
    }
    u32 pick() {
        u32 best = ~0u;
        double best_score = -1;
        struct zmt_gselect_candidate be = {0xFFFF, 0, ~0u, ~0u, 0}, bf = be;
        for (u32 i = 0; i < lebs; i++) {
            if (i == open || valid[i] == per)
                continue;
            bool in_free = false;
            for (u32 f : free_lebs)
                in_free |= f == i;
            if (in_free)
                continue;
            if (policy == Policy::greedy) {
                if (best == ~0u || valid[i] < valid[best])
                    best = i;
            } else if (policy == Policy::cost_benefit) {
                const double u = (double)valid[i] / per;
                const double score = (1 - u) * (double)(now - stamp[i] + 1) / (1 + u);
                if (score > best_score) {
                    best_score = score;
                    best = i;
                }
            } else {
                struct zmt_gselect_candidate c = {(u16)i, per - valid[i], valid[i], erase[i], per};
                zmt_gselect_consider(&be, &bf, &c);
            }
        }
        if (policy == Policy::driver) {
            const struct zmt_gselect_candidate *c = zmt_gselect_choose(&be, &bf);
            best = c ? c->leb : ~0u;
        }
        return best;
    }
    void groom_if_needed() {
        while (free_lebs.size() < keep) {
            u32 v = pick();
            if (v == ~0u)
                std::abort();
            for (u32 k = 0; k < per; k++)
                if (owner[v][k] != ~0ull) {
                    const u64 s = owner[v][k];
                    owner[v][k] = ~0ull;
                    valid[v]--;
                    where[s] = ~0u;
                    place(s);
                    copied++;
                }
            erase[v]++;
            free_lebs.insert(free_lebs.begin(), v);
        }
    }
    void write(u64 s) {
        now++;
        host++;
        place(s);
        groom_if_needed();
    }
};

double run(u32 lebs, u32 per, double op, bool hot_cold, Policy pol, u32 keep) {
    const u64 sectors = (u64)((double)lebs * per * (1.0 - op));
    Sim sim(lebs, per, sectors, pol, keep);
    std::mt19937_64 rng(42);
    for (u64 s = 0; s < sectors; s++)
        sim.write(s);
    auto next = [&]() -> u64 {
        if (!hot_cold)
            return rng() % sectors;
        const u64 hot = sectors / 5;
        return (rng() % 100) < 80 ? rng() % hot : hot + rng() % (sectors - hot);
    };
    for (u64 i = 0; i < 10 * sectors; i++)
        sim.write(next());
    sim.host = sim.copied = 0;
    for (u64 i = 0; i < 10 * sectors; i++)
        sim.write(next());
    return (double)(sim.host + sim.copied) / (double)sim.host;
}

}  // namespace

int main(int argc, char **argv) {
    const u32 lebs = argc > 1 ? (u32)std::atoi(argv[1]) : 128;
    const u32 per = argc > 2 ? (u32)std::atoi(argv[2]) : 64;
    const u32 keep = argc > 3 ? (u32)std::atoi(argv[3]) : 2;
    if (keep < 2 || keep >= lebs / 2) {
        std::fprintf(stderr, "KEEP must be 2 .. %u\n", lebs / 2 - 1);
        return 2;
    }
    std::printf("%u LEBs of %u packets, %u kept free; steady state after 10 overwrites, measured over 10 more\n",
                lebs, per, keep);
    std::printf("%-22s %8s %8s %8s %14s\n", "load", "greedy", "driver", "cost-ben", "host share");
    const double ops[3] = {0.07, 0.13, 0.28};
    const char *names[3] = {"uniform, 7 % OP", "uniform, 13 % OP", "uniform, 28 % OP"};
    for (int i = 0; i < 4; i++) {
        const bool hc = i == 3;
        const double op = hc ? 0.13 : ops[i];
        const double g = run(lebs, per, op, hc, Policy::greedy, keep);
        const double d = run(lebs, per, op, hc, Policy::driver, keep);
        const double c = run(lebs, per, op, hc, Policy::cost_benefit, keep);
        std::printf("%-22s %8.2f %8.2f %8.2f %13.0f%%\n", hc ? "hot/cold 80/20, 13 % OP" : names[i], g, d, c,
                    100.0 / d);
    }
    return 0;
}
