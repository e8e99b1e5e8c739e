// The contact directory shared by all connections of an inspector: names
// per owner, the caps and their order of eviction, and the generation the
// display cache trusts.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "analysis/analysis.h"
#include "analysis/contact_directory.h"
#include "inspector/inspector.h"

using namespace iminsp;

namespace {

// A call that tells whether what read gives has changed since the last call
// (or since it was made).
template <typename Read> auto ChangeWatch(Read read)
{
    return [read, seen = read()]() mutable {
        const auto now = read();
        const bool differs = now != seen;
        seen = now;
        return differs;
    };
}

std::string Name(CContactDirectory& d, const std::string& owner, const std::string& jid)
{
    ByteString name;
    d.LookupContact(owner, jid, name);
    return name;
}

// "owner/jid=name" for each entry, least recently used first.
std::vector<std::string> Order(const CContactDirectory& d)
{
    std::vector<std::string> out;
    for (const auto& c : d.Contacts())
        out.push_back(c.owner + "/" + c.jid + "=" + c.name);
    return out;
}

using Lines = std::vector<std::string>;

}  // namespace

TEST(Directory, NewestNonEmptyNameWins)
{
    CInspectorJabber inspector;
    inspector.RememberContact("ann@x", "Ann");
    inspector.RememberContact("ann@x", "Annie");
    EXPECT_EQ(inspector.LookupContact("ann@x"), "Annie");
    inspector.RememberContact("ann@x", "");
    EXPECT_EQ(inspector.LookupContact("ann@x"), "Annie");
    inspector.RememberContact("", "Nobody");
    EXPECT_EQ(inspector.ContactCount(), 1u);
}

TEST(Directory, KeysAreCaseSensitiveAndUnknownIsEmpty)
{
    CInspectorJabber inspector;
    inspector.RememberContact("Ann@x", "Ann");
    EXPECT_EQ(inspector.LookupContact("ann@x"), "");
    EXPECT_EQ(inspector.LookupContact(""), "");
    EXPECT_EQ(inspector.LookupContact("Ann@x"), "Ann");
}

TEST(Directory, NamesStayWithTheirOwner)
{
    CInspectorJabber d;
    d.RememberContact("me@x", "boss@corp", "Boss");
    d.RememberContact("you@x", "boss@corp", "Old colleague");
    d.RememberContact("", "ann@x", "Ann");  // learnt while the owner was unknown
    EXPECT_EQ(Name(d, "me@x", "boss@corp"), "Boss");
    EXPECT_EQ(Name(d, "you@x", "boss@corp"), "Old colleague");
    EXPECT_EQ(Name(d, "them@x", "boss@corp"), "");
    EXPECT_EQ(Name(d, "", "boss@corp"), "");
    // A known owner sees the shared names where it has none of its own.
    EXPECT_EQ(Name(d, "me@x", "ann@x"), "Ann");
    d.RememberContact("me@x", "ann@x", "Annie");
    EXPECT_EQ(Name(d, "me@x", "ann@x"), "Annie");
    EXPECT_EQ(Name(d, "you@x", "ann@x"), "Ann");
    EXPECT_EQ(d.ContactCount("me@x"), 2u);
    EXPECT_EQ(d.ContactCount(""), 1u);
}

TEST(Directory, ForgettingTakesTheNameOutForItsOwnerOnly)
{
    CInspectorJabber d;
    d.RememberContact("me@x", "dan@x", "Dan");
    d.RememberContact("", "ann@x", "Ann");
    d.ForgetContact("me@x", "dan@x");
    EXPECT_EQ(d.ContactCount(), 1u);
    // The shared name stays for the others but no longer shows to me@x.
    d.ForgetContact("me@x", "ann@x");
    EXPECT_EQ(Name(d, "me@x", "ann@x"), "");
    EXPECT_EQ(Name(d, "you@x", "ann@x"), "Ann");
    d.RememberContact("me@x", "ann@x", "Ann again");
    EXPECT_EQ(Name(d, "me@x", "ann@x"), "Ann again");
    d.ForgetContact("", "ann@x");
    EXPECT_EQ(Name(d, "you@x", "ann@x"), "");
    EXPECT_EQ(Order(d), Lines({"me@x/ann@x=Ann again"}));
}

TEST(Directory, ThePerOwnerCapEvictsThatOwnersLeastRecentlyUsed)
{
    CContactDirectory d(2, 100);
    d.RememberContact("me", "a", "A");
    d.RememberContact("me", "b", "B");
    d.RememberContact("", "u1", "U1");
    d.RememberContact("", "u2", "U2");
    EXPECT_EQ(Name(d, "me", "a"), "A");  // a lookup is a use
    d.RememberContact("me", "c", "C");
    d.RememberContact("", "u2", "U2");  // learning the same name again is one too
    d.RememberContact("", "u3", "U3");  // the unknown owners count as one
    EXPECT_EQ(Order(d), Lines({"me/a=A", "me/c=C", "/u2=U2", "/u3=U3"}));
}

TEST(Directory, TheCapInAllEvictsTheLeastRecentlyUsedOfAnyOwner)
{
    CContactDirectory d(10, 3);
    d.RememberContact("", "c", "C");
    d.RememberContact("me", "a", "A");
    d.RememberContact("you", "b", "B");
    EXPECT_EQ(Name(d, "you", "c"), "C");  // found in the shared set: that entry was used
    EXPECT_EQ(Name(d, "me", "a"), "A");
    d.RememberContact("them", "d", "D");
    EXPECT_EQ(Order(d), Lines({"/c=C", "me/a=A", "them/d=D"}));
    EXPECT_EQ(d.ContactCount("you"), 0u);
    // Lowering the caps evicts at once, in the same order.
    d.SetCaps(1, 2);
    EXPECT_EQ(Order(d), Lines({"me/a=A", "them/d=D"}));
    d.SetCaps(0, 2);
    EXPECT_EQ(d.ContactCount(), 0u);
    d.RememberContact("me", "a", "A");
    EXPECT_EQ(d.ContactCount(), 0u);
}

TEST(Directory, NamesAreReplacedWhetherTheyFitOrNot)
{
    CContactDirectory d(10, 10);
    d.RememberContact("me", "a", "A long name");
    d.RememberContact("me", "b", "B");
    d.RememberContact("me", "a", "Short");
    EXPECT_EQ(Order(d), Lines({"me/b=B", "me/a=Short"}));
    d.RememberContact("me", "b", std::string(300, 'b'));
    EXPECT_EQ(Order(d), Lines({"me/a=Short", "me/b=" + std::string(300, 'b')}));
    EXPECT_EQ(Name(d, "me", "a"), "Short");
}

TEST(Directory, TheGenerationChangesWithEveryChangeAndNeverOnALookup)
{
    CContactDirectory d(1, 10);
    auto changed = ChangeWatch([&] { return d.DirectoryGeneration(); });
    d.RememberContact("me", "a", "A");
    EXPECT_TRUE(changed());
    d.RememberContact("me", "a", "A");
    EXPECT_EQ(Name(d, "me", "a"), "A");
    EXPECT_EQ(Name(d, "me", "zz"), "");
    EXPECT_FALSE(changed());
    d.RememberContact("me", "b", "B");  // evicts a
    EXPECT_TRUE(changed());
    d.ForgetContact("me", "b");
    EXPECT_TRUE(changed());
    d.ForgetContact("me", "b");
    EXPECT_FALSE(changed());
    // Another directory never shares a generation.
    CContactDirectory other(1, 10);
    EXPECT_NE(other.DirectoryGeneration(), d.DirectoryGeneration());
    EXPECT_NE(other.Identity(), d.Identity());
}

TEST(Directory, TheNamesGenerationOfAnOwnerChangesWithItsNamesAndTheSharedOnes)
{
    CContactDirectory d(10, 100);
    const uint32_t me = CContactDirectory::HashOfText("me");
    auto changed = ChangeWatch([&] { return d.NamesGeneration(me); });
    d.RememberContact("me", "a", "A");
    EXPECT_TRUE(changed());
    d.RememberContact("me", "a", "B");
    EXPECT_TRUE(changed());
    d.RememberContact("me", "a", "B");
    EXPECT_EQ(Name(d, "me", "a"), "B");
    EXPECT_FALSE(changed());
    d.RememberContact("", "s", "S");  // shown to me too
    EXPECT_TRUE(changed());
    d.ForgetContact("me", "s");
    EXPECT_TRUE(changed());
    d.ForgetContact("me", "a");
    EXPECT_TRUE(changed());
    // Most other owners' changes leave the names copied for me current.
    int others = 0;
    for (int k = 0; k < 20; ++k) {
        d.RememberContact("other" + std::to_string(k), "a", "A");
        others += changed() ? 0 : 1;
    }
    EXPECT_GE(others, 10);
}

TEST(Directory, AgreesWithAPlainListOnRandomUse)
{
    // The same operations on a list kept in order of use, with small caps so
    // that both evictions happen often, and names of every length.
    struct SPlain {
        std::string owner, jid, name;
    };
    std::mt19937 random(2026);
    auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
    const std::vector<std::string> owners = {"", "me", "you", "them"};
    const size_t perOwner = 4;
    const size_t inAll = 9;
    CContactDirectory d(perOwner, inAll);
    std::vector<SPlain> plain;
    auto find = [&](const std::string& o, const std::string& j) {
        return std::find_if(plain.begin(), plain.end(), [&](const SPlain& p) { return p.owner == o && p.jid == j; });
    };
    auto use = [&](std::vector<SPlain>::iterator it) {
        const SPlain p = *it;
        plain.erase(it);
        plain.push_back(p);
    };
    auto add = [&](const std::string& o, const std::string& j, const std::string& n) {
        const auto ofOwner = [&] {
            return std::count_if(plain.begin(), plain.end(), [&](const SPlain& p) { return p.owner == o; });
        };
        while (static_cast<size_t>(ofOwner()) >= perOwner)
            plain.erase(std::find_if(plain.begin(), plain.end(), [&](const SPlain& p) { return p.owner == o; }));
        while (plain.size() >= inAll)
            plain.erase(plain.begin());
        plain.push_back({o, j, n});
    };
    for (int step = 0; step < 20000; ++step) {
        const std::string owner = owners[pick(owners.size())];
        const std::string jid = "j" + std::to_string(pick(8));
        const size_t what = pick(10);
        if (what < 5) {
            const std::string name = std::string(pick(40), static_cast<char>('a' + pick(26))) + "N";
            d.RememberContact(owner, jid, name);
            const auto it = find(owner, jid);
            if (it == plain.end()) {
                add(owner, jid, name);
            } else {
                it->name = name;
                use(it);
            }
        } else if (what < 7) {
            d.ForgetContact(owner, jid);
            const auto it = find(owner, jid);
            const auto shared = owner.empty() ? plain.end() : find("", jid);
            if (shared == plain.end()) {
                if (it != plain.end())
                    plain.erase(it);
            } else if (it != plain.end()) {
                it->name.clear();
                use(it);
            } else {
                add(owner, jid, "");
            }
        } else {
            auto it = find(owner, jid);
            if (it == plain.end() && !owner.empty())
                it = find("", jid);
            const std::string expected = it == plain.end() ? "" : it->name;
            if (it != plain.end())
                use(it);
            ASSERT_EQ(Name(d, owner, jid), expected) << "step " << step;
        }
        Lines want;
        for (const SPlain& p : plain)
            want.push_back(p.owner + "/" + p.jid + "=" + p.name);
        ASSERT_EQ(Order(d), want) << "step " << step;
    }
}

TEST(Directory, ManyNamesComeAndGoAndTheRestAreStillFound)
{
    // Thousands of names of two owners learnt, forgotten and learnt again
    // in a random order: every name present is found, every one gone is not.
    CContactDirectory d(100000, 100000);
    std::map<std::pair<std::string, std::string>, std::string> plain;
    std::mt19937 random(25);
    const std::string owners[] = {"me", "you"};
    for (int step = 0; step < 20000; ++step) {
        const std::string& owner = owners[random() % 2];
        const std::string jid = "c" + std::to_string(random() % 3000) + "@x";
        if (random() % 3 == 0) {
            d.ForgetContact(owner, jid);
            plain.erase({owner, jid});
        } else {
            const std::string name = "N" + std::to_string(step);
            d.RememberContact(owner, jid, name);
            plain[{owner, jid}] = name;
        }
    }
    ASSERT_EQ(d.ContactCount(), plain.size());
    for (const std::string& owner : owners)
        for (int k = 0; k < 3000; ++k) {
            const std::string jid = "c" + std::to_string(k) + "@x";
            const auto it = plain.find({owner, jid});
            ASSERT_EQ(Name(d, owner, jid), it == plain.end() ? "" : it->second) << owner << " " << jid;
        }
}

TEST(Directory, ConcurrentUseFromManyThreads)
{
    CInspectorJabber inspector;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&inspector, t] {
            const std::string owner = t % 2 ? "me@x" : "";
            for (int i = 0; i < 2000; ++i) {
                const std::string jid = "user" + std::to_string(i % 100) + "@x";
                inspector.RememberContact(owner, jid, "name" + std::to_string(t));
                EXPECT_EQ(Name(inspector, owner, jid).substr(0, 4), "name");
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(inspector.ContactCount(), 200u);
}

TEST(Directory, LookupsPastWhatItsLogHoldsStillCountInOrder)
{
    CContactDirectory d(10, 3);
    d.RememberContact("me", "a", "A");
    d.RememberContact("me", "b", "B");
    d.RememberContact("me", "c", "C");
    // Many thousand lookups without a change between them, ending with c,
    // then b, then a.
    const char* jids[] = {"a", "b", "c"};
    for (int i = 0; i < 10000; ++i)
        Name(d, "me", jids[i % 3]);
    EXPECT_EQ(Name(d, "me", "c"), "C");
    EXPECT_EQ(Name(d, "me", "b"), "B");
    EXPECT_EQ(Name(d, "me", "a"), "A");
    d.RememberContact("me", "d", "D");
    EXPECT_EQ(Order(d), Lines({"me/b=B", "me/a=A", "me/d=D"}));
}

TEST(Directory, LookupsOnManyThreadsWhileAnotherThreadLearns)
{
    // Every thread's lookups, and a roster learnt again unchanged, while
    // another thread learns new names: each sees a name of its own owner.
    CContactDirectory d(100000, 1000000);
    for (int k = 0; k < 50; ++k)
        d.RememberContact("me", "c" + std::to_string(k), "C" + std::to_string(k));
    std::atomic<bool> stop {false};
    std::thread learner([&] {
        for (int i = 0; !stop.load(); ++i)
            d.RememberContact("you", "n" + std::to_string(i % 5000), "N" + std::to_string(i));
    });
    std::vector<std::thread> readers;
    for (int t = 0; t < 6; ++t)
        readers.emplace_back([&, t] {
            for (int i = 0; i < 20000; ++i) {
                const std::string k = std::to_string((i + t) % 50);
                if (i % 100 == 0)
                    d.RememberContact("me", "c" + k, "C" + k);
                ASSERT_EQ(Name(d, "me", "c" + k), "C" + k);
            }
        });
    for (std::thread& t : readers)
        t.join();
    stop = true;
    learner.join();
    EXPECT_EQ(d.ContactCount("me"), 50u);
}

TEST(Directory, ChangesOfManyOwnersOnManyThreadsKeepTheCaps)
{
    // Each thread learns, renames, forgets and looks up names of its own
    // owner, one of them for the unknown owners, with a cap in all small
    // enough that new names evict those of other owners (in other shards)
    // all along, while another thread lists the entries.
    constexpr size_t PER_OWNER = 40;
    constexpr size_t IN_ALL = 150;
    CContactDirectory d(PER_OWNER, IN_ALL);
    std::atomic<bool> stop {false};
    std::thread lister([&] {
        while (!stop.load()) {
            const auto all = d.Contacts();
            ASSERT_LE(all.size(), IN_ALL);
        }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&d, t] {
            const std::string owner = t == 0 ? "" : "owner" + std::to_string(t) + "@x";
            const std::string mark = "N" + std::to_string(t) + ":";
            for (int i = 0; i < 4000; ++i) {
                const std::string jid = "c" + std::to_string(i % 60) + "@x";
                if (i % 7 == 0)
                    d.ForgetContact(owner, jid);
                else if (i % 3 == 0)
                    d.RememberContact(owner, jid, mark + std::to_string(i));
                const std::string name = Name(d, owner, jid);
                // Its own name, or one the unknown owners share.
                ASSERT_TRUE(name.empty() || name.rfind(mark, 0) == 0 || name.rfind("N0:", 0) == 0) << name;
            }
        });
    for (std::thread& t : threads)
        t.join();
    stop = true;
    lister.join();
    const auto all = d.Contacts();
    EXPECT_LE(all.size(), IN_ALL);
    EXPECT_EQ(all.size(), d.ContactCount());
    size_t sum = 0;
    for (int t = 0; t < 8; ++t) {
        const size_t n = d.ContactCount(t == 0 ? "" : "owner" + std::to_string(t) + "@x");
        EXPECT_LE(n, PER_OWNER);
        sum += n;
    }
    EXPECT_EQ(sum, all.size());
}

TEST(Directory, MayKnowEveryJidGivenAnEntryAndFewOthers)
{
    CContactDirectory d(2, 100);
    const auto mayKnow = [&](const std::string& jid) { return d.MayKnow(CContactDirectory::HashOfText(jid)); };
    d.RememberContact("me", "a@x", "A");
    d.RememberContact("", "shared@x", "S");
    d.ForgetContact("you", "shared@x");  // an entry without a name, for you alone
    d.RememberContact("me", "b@x", "B");
    d.RememberContact("me", "c@x", "C");  // evicts a@x: a mark may stay
    d.RememberContact("me", "c@x", "Cee");
    for (const char* jid : {"a@x", "shared@x", "b@x", "c@x"})
        EXPECT_TRUE(mayKnow(jid)) << jid;
    EXPECT_EQ(Name(d, "you", "shared@x"), "");
    EXPECT_EQ(Name(d, "me", "shared@x"), "S");
    // Only a rare address never learnt shares a mark with one that was.
    int marked = 0;
    for (int k = 0; k < 1000; ++k)
        marked += mayKnow("peer" + std::to_string(k) + "@x") ? 1 : 0;
    EXPECT_LT(marked, 10);
    // Names asked for before and after: the new one shows.
    CDisplayNames names;
    EXPECT_EQ(names.Lookup(&d, "me", "peer1@x"), "");
    d.RememberContact("me", "peer1@x", "P");
    EXPECT_EQ(names.Lookup(&d, "me", "peer1@x"), "P");
}
