// Password hashes and the session table.
#include "Sys/SysError.h"
#include "server/PasswordHash.h"
#include "server/ServerTables.h"
#include "server/WireServer.h"
#include "serverinit/SemaphoreTable.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using namespace server;

// Hashing the same code twice with the argument 1000 must give two different strings that both
// verify. A changed or empty code must fail, and the loop expects every malformed hash to be
// refused both by the format check and by verification.
TEST(PasswordHash, VerifiesOnlyTheSameCodeAndSaltsEachHash)
{
    const std::string code = "eTIp2Bx1dOWDrKMQ2b8fjM1YqlU=";
    std::string a, b;
    ASSERT_EQ(hash_password_code(code, &a, 1000), 0);
    ASSERT_EQ(hash_password_code(code, &b, 1000), 0);
    EXPECT_NE(a, b) << "a fresh salt each time";
    EXPECT_TRUE(is_password_hash(a));
    EXPECT_TRUE(verify_password_code(code, a));
    EXPECT_TRUE(verify_password_code(code, b));
    EXPECT_FALSE(verify_password_code("eTYe8Hp5wABYjCDL6o5okK1GnhW=", a));
    EXPECT_FALSE(verify_password_code("", a));
    std::string prefix = a.substr(0, a.find('$', 14) + 1);
    // "pbkdf2-sha256" is 13 characters, so offset 13 holds its own '$' and find('$', 14) lands on
    // the '$' after the count. For a count of 1000 that is offset 18. The variants keep a's rest
    // from there and swap only the scheme or the count. The list also holds the empty string, the
    // bare code, empty fields and a cut one character short.
    for (std::string bad : {std::string(), code, std::string("pbkdf2-sha256$$x$y"), a.substr(0, a.size() - 1),
                            std::string("pbkdf2-sha256$0") + a.substr(a.find('$', 14)),
                            std::string("pbkdf2-sha256$99999999") + a.substr(a.find('$', 14)),
                            std::string("pbkdf2-sha1$1000") + a.substr(a.find('$', 14))}) {
        EXPECT_FALSE(is_password_hash(bad)) << bad;
        EXPECT_FALSE(verify_password_code(code, bad)) << bad;
    }
}

// Each test gets a semaphore table made in SetUp and destroyed in TearDown, so every Sessions
// object below, each with its own semaphore name, lives while the table exists.
class SessionTable : public ::testing::Test {
protected:
    void SetUp() override { SemaphoreTable::create(); }
    void TearDown() override { SemaphoreTable::destroy(); }
};

TEST_F(SessionTable, BindsSessionsToVaultAndUserAndCountsRequests)
{
    Sessions s("/test_sessions.sem");
    // The first argument is the idle limit and the second the table size, as the later tests show:
    // -1 makes a session idle at once, and a size of 3 holds three sessions.
    ASSERT_EQ(s.init(3600, 100), 0);
    std::string a, b;
    ASSERT_EQ(s.create("V1", "U1", "u1", &a), 0);
    ASSERT_EQ(s.create("V1", "U2", "u2", &b), 0);
    // Session ids are expected as 28 lowercase hex characters, distinct for two logins.
    EXPECT_EQ(a.size(), 28u);
    EXPECT_NE(a, b);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);

    EXPECT_EQ(s.check(a, "V1", "U1", 1), CODE_BAD_SEQUENCE) << "the login used number 1";
    // Request numbers need only rise. After the login's 1, a 2 passes, a repeated 2 is a sequence
    // error, and 9 passes though 3 to 8 were never used.
    EXPECT_EQ(s.check(a, "V1", "U1", 2), 0);
    EXPECT_EQ(s.check(a, "V1", "U1", 2), CODE_BAD_SEQUENCE);
    EXPECT_EQ(s.check(a, "V1", "U1", 9), 0);
    // A session is bound to its vault and user, so each of these is an unknown session rather than
    // a sequence error: the right id under another user or vault, an empty id, or the id with a
    // character added.
    EXPECT_EQ(s.check(a, "V1", "U2", 10), CODE_BAD_SESSION);
    EXPECT_EQ(s.check(a, "V2", "U1", 10), CODE_BAD_SESSION);
    EXPECT_EQ(s.check("", "V1", "U1", 10), CODE_BAD_SESSION);
    EXPECT_EQ(s.check(a + "0", "V1", "U1", 10), CODE_BAD_SESSION);
    EXPECT_EQ(s.check(b, "V1", "U2", 2), 0) << "each session counts on its own";
    s.remove(a);
    EXPECT_EQ(s.check(a, "V1", "U1", 10), CODE_BAD_SESSION);
    EXPECT_EQ(s.check(b, "V1", "U2", 3), 0);
    EXPECT_EQ(s.count(), 1);
}

TEST_F(SessionTable, IdleAndSurplusSessionsGo)
{
    Sessions idle("/test_idle.sem");
    // With an idle limit of -1, the session is already past the limit at its first check.
    ASSERT_EQ(idle.init(-1, 100), 0);
    std::string a;
    ASSERT_EQ(idle.create("V", "U", "u", &a), 0);
    EXPECT_EQ(idle.check(a, "V", "U", 2), CODE_BAD_SESSION) << "idle beyond the limit";

    Sessions full("/test_full.sem");
    // With room for three, all five creates still succeed because the oldest sessions make way:
    // ids[0] is gone and the newest, ids[4], lives.
    ASSERT_EQ(full.init(3600, 3), 0);
    std::vector<std::string> ids(5);
    for (auto& id : ids)
        ASSERT_EQ(full.create("V", "U", "u", &id), 0);
    EXPECT_EQ(full.count(), 3);
    EXPECT_EQ(full.check(ids[0], "V", "U", 2), CODE_BAD_SESSION) << "the oldest went";
    EXPECT_EQ(full.check(ids[4], "V", "U", 2), 0);
}

TEST_F(SessionTable, OneUsersLoginsEndOnlyThatUsersOldestSessions)
{
    Sessions s("/test_per_user.sem");
    ASSERT_EQ(s.init(3600, 200), 0); // 64 sessions a user
    std::string admin;
    ASSERT_EQ(s.create("V", "ADMIN", "admin", &admin), 0);
    std::vector<std::string> others(20);
    for (std::size_t i = 0; i < others.size(); ++i)
        ASSERT_EQ(s.create("V", "O" + std::to_string(i), "o", &others[i]), 0);
    // One user logs in far more often than the table holds.
    std::vector<std::string> mine;
    // After 1010 logins by U, the table of 200 holds 1 + 20 + 64 = 85 sessions. U's surplus evicts
    // only U's own oldest, so mine[946] to mine[1009] live and mine[945] is gone.
    for (int i = 0; i < 1010; ++i) {
        std::string id;
        ASSERT_EQ(s.create("V", "U", "u", &id), 0) << i;
        mine.push_back(id);
    }
    EXPECT_EQ(s.check(admin, "V", "ADMIN", 2), 0) << "the administrator's live session stays";
    for (std::size_t i = 0; i < others.size(); ++i)
        EXPECT_EQ(s.check(others[i], "V", "O" + std::to_string(i), 2), 0) << i;
    EXPECT_EQ(s.count(), 1 + int(others.size()) + 64) << "the user keeps the share, no more";
    EXPECT_EQ(s.check(mine.back(), "V", "U", 2), 0) << "the newest of the user's sessions lives";
    EXPECT_EQ(s.check(mine[mine.size() - 65], "V", "U", 2), CODE_BAD_SESSION) << "the user's older ones went";

    // A table full of live sessions of many users: a new user is refused, a user already in it
    // gives up an own session.
    Sessions full("/test_full_users.sem");
    // Four users fill four slots. A fifth user gets 1, but U2 logging in again gives up its own
    // ids[2] and leaves U0 alone.
    ASSERT_EQ(full.init(3600, 4), 0);
    std::vector<std::string> ids(4);
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(full.create("V", "U" + std::to_string(i), "u", &ids[i]), 0);
    std::string extra;
    EXPECT_EQ(full.create("V", "NEW", "new", &extra), 1) << "nobody's session ends for a stranger";
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(full.check(ids[i], "V", "U" + std::to_string(i), 2), 0) << i;
    ASSERT_EQ(full.create("V", "U2", "u", &extra), 0);
    EXPECT_EQ(full.check(ids[2], "V", "U2", 3), CODE_BAD_SESSION);
    EXPECT_EQ(full.check(extra, "V", "U2", 3), 0);
    EXPECT_EQ(full.check(ids[0], "V", "U0", 3), 0);
}

// Each thread works as its own user and holds at most one session at a time, far below the size of
// 1000, so no eviction interferes. Failures go to the thread's own slot of bad, and the table must
// end empty.
TEST_F(SessionTable, ManyThreadsCheckAndChangeSessionsAtOnce)
{
    Sessions s("/test_threads.sem");
    ASSERT_EQ(s.init(3600, 1000), 0);
    std::vector<std::thread> threads;
    std::vector<int> bad(8, 0);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                std::string id;
                if (s.create("V", "U" + std::to_string(t), "u", &id) != 0) {
                    ++bad[t];
                    continue;
                }
                for (uint64_t n = 2; n < 12; ++n)
                    if (s.check(id, "V", "U" + std::to_string(t), n) != 0)
                        ++bad[t];
                if (s.check(id, "V", "U" + std::to_string(t), 5) != CODE_BAD_SEQUENCE)
                    ++bad[t];
                s.remove(id);
                if (s.check(id, "V", "U" + std::to_string(t), 20) != CODE_BAD_SESSION)
                    ++bad[t];
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(bad, std::vector<int>(8, 0));
    EXPECT_EQ(s.count(), 0);
}

} // namespace
