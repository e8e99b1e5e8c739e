// What the connections of a BOSH session share, by its id: kept while one of
// them lives, gone with the last, and at once when the session ends.
#include <gtest/gtest.h>

#include "inspector/bosh_sessions.h"

using iminsp::CBoshSessions;

TEST(BoshSessions, TheOwnAddressLivesWithTheSessionsConnections)
{
    CBoshSessions sessions;
    sessions.Join("s1");
    sessions.Join("s1");
    sessions.SetOwnJid("s1", "alice@example.org");
    sessions.SetOwnJid("unknown", "mallory@example.org");  // no such session: kept nowhere
    EXPECT_EQ(sessions.OwnJid("s1"), "alice@example.org");
    EXPECT_EQ(sessions.OwnJid("unknown"), "");
    sessions.Leave("s1");
    EXPECT_EQ(sessions.OwnJid("s1"), "alice@example.org");
    sessions.Leave("s1");
    EXPECT_EQ(sessions.OwnJid("s1"), "");
    EXPECT_EQ(sessions.Count(), 0u);
}

TEST(BoshSessions, ATerminatedSessionIsGoneAtOnce)
{
    CBoshSessions sessions;
    sessions.Join("s2");
    sessions.SetOwnJid("s2", "bob@example.org");
    sessions.End("s2");
    EXPECT_EQ(sessions.OwnJid("s2"), "");
    EXPECT_EQ(sessions.Count(), 0u);
    sessions.Leave("s2");  // its last connection leaves later
    EXPECT_EQ(sessions.Count(), 0u);
}
