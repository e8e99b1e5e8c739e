// The contact directory shared by all connections of an inspector.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "inspector/inspector.h"

using namespace iminsp;

TEST(Directory, NewestNonEmptyNameWins)
{
    CInspectorJabber inspector;
    inspector.RememberContact("ann@x", "Ann");
    inspector.RememberContact("ann@x", "Annie");
    EXPECT_EQ(inspector.LookupContact("ann@x"), "Annie");
    inspector.RememberContact("ann@x", "");
    EXPECT_EQ(inspector.LookupContact("ann@x"), "Annie");
    inspector.RememberContact("", "Nobody");
    EXPECT_EQ(inspector.directory.size(), 1u);
}

TEST(Directory, KeysAreCaseSensitiveAndUnknownIsEmpty)
{
    CInspectorJabber inspector;
    inspector.RememberContact("Ann@x", "Ann");
    EXPECT_EQ(inspector.LookupContact("ann@x"), "");
    EXPECT_EQ(inspector.LookupContact(""), "");
    EXPECT_EQ(inspector.LookupContact("Ann@x"), "Ann");
}

TEST(Directory, ConcurrentUseFromManyThreads)
{
    CInspectorJabber inspector;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&inspector, t] {
            for (int i = 0; i < 2000; ++i) {
                const std::string jid = "user" + std::to_string(i % 100) + "@x";
                inspector.RememberContact(jid, "name" + std::to_string(t));
                EXPECT_EQ(inspector.LookupContact(jid).substr(0, 4), "name");
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(inspector.directory.size(), 100u);
}
