// API-key and vault-key stores against a real Secret Service (a private bus
// and keyring daemon started by with-keyring.sh), and with none at all.

#include "APIKeyStore.h"
#include "HubProcess.h"
#include "SecretStore.h"
#include "TestSupport.h"
#include "VaultKeyStore.h"

#include <gtest/gtest.h>

#include <QDirIterator>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>

#include <thread>

namespace {

const QString kParlora = QStringLiteral("com.parlora.app");
const QString kEarlier = QStringLiteral("com.orvane.app");
const SecretStore::Item kVaultItem{kParlora, QStringLiteral("account-vault-key")};

std::optional<QByteArray> stored(const SecretStore::Item& item) {
    const auto r = SecretStore::read(item);
    if (r.status != SecretStore::Status::Success) return std::nullopt;
    return r.data;
}

// Replaces the secret of an existing item with raw bytes, past the app's
// own text handling.
bool plantRawSecret(const SecretStore::Item& item, const QByteArray& bytes) {
    QProcess p;
    p.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral(SERVICES_FIXTURES_DIR "/set_secret.py"), item.service,
                                        item.account, QString::fromLatin1(bytes.toHex())});
    if (!p.waitForFinished(30000)) return false;
    if (p.exitCode() != 0) fprintf(stderr, "%s", p.readAllStandardError().constData());
    return p.exitCode() == 0;
}

// Runs the keyring control fixture; gives its output, or nothing on failure.
std::optional<QString> keyring(const QStringList& args) {
    QProcess p;
    p.start(QStringLiteral("/usr/bin/python3"), QStringList{QStringLiteral(SERVICES_FIXTURES_DIR "/keyring_ctl.py")} + args);
    if (!p.waitForFinished(30000) || p.exitCode() != 0) {
        fprintf(stderr, "keyring_ctl %s: %s", qPrintable(args.join(' ')), p.readAllStandardError().constData());
        return std::nullopt;
    }
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

bool isLowerHex64(const QString& s) {
    static const QRegularExpression re(QStringLiteral("^[0-9a-f]{64}$"));
    return re.match(s).hasMatch();
}

class Secrets : public ::testing::Test {
protected:
    void SetUp() override {
        for (const QString& p : HubProcess::keyEnv().keys()) {
            SecretStore::remove(APIKeyStore::query(p, kParlora));
            SecretStore::remove(APIKeyStore::query(p, kEarlier));
        }
        SecretStore::remove(kVaultItem);
    }
};

}  // namespace

TEST(APIKeyStoreQuery, AccountIsTheProviderWithApiKeySuffixAndClaudeIsAnthropic) {
    const struct { const char* provider; const char* account; } cases[] = {
        {"claude", "anthropic-api-key"}, {"groq", "groq-api-key"}, {"openai", "openai-api-key"},
        {"gemini", "gemini-api-key"}, {"daziv", "daziv-api-key"}};
    for (const auto& c : cases) {
        const auto q = APIKeyStore::query(c.provider, kEarlier);
        EXPECT_EQ(q.account, c.account);
        EXPECT_EQ(q.service, kEarlier);
    }
}

TEST_F(Secrets, SaveStoresUnderTheAppServiceAndReplacesTheEarlierKey) {
    ASSERT_TRUE(APIKeyStore::save("gsk-first", "groq"));
    EXPECT_EQ(APIKeyStore::read(APIKeyStore::query("groq", kParlora)), QStringLiteral("gsk-first"));
    EXPECT_EQ(stored({kParlora, "groq-api-key"}), QByteArray("gsk-first"));
    EXPECT_FALSE(APIKeyStore::read(APIKeyStore::query("groq", kEarlier)));
    EXPECT_FALSE(APIKeyStore::read(APIKeyStore::query("openai", kParlora)));

    ASSERT_TRUE(APIKeyStore::save("gsk-second", "groq"));
    EXPECT_EQ(APIKeyStore::read(APIKeyStore::query("groq", kParlora)), QStringLiteral("gsk-second"));
    // Exactly one item: once it is deleted, nothing is left to find.
    APIKeyStore::remove(APIKeyStore::query("groq", kParlora));
    EXPECT_FALSE(APIKeyStore::read(APIKeyStore::query("groq", kParlora)));

    ASSERT_TRUE(APIKeyStore::save(QString::fromUtf8("sk-ant-\xc3\xa5\xc3\xa4"), "claude"));
    EXPECT_EQ(stored({kParlora, "anthropic-api-key"}), QByteArray("sk-ant-\xc3\xa5\xc3\xa4"));
}

TEST_F(Secrets, EmptyOrNonUtf8ItemsReadAsNoKey) {
    const auto item = APIKeyStore::query("openai", kParlora);
    ASSERT_TRUE(SecretStore::add(item, QByteArray()));
    EXPECT_FALSE(APIKeyStore::read(item));

    ASSERT_TRUE(APIKeyStore::save("placeholder", "openai"));
    ASSERT_TRUE(plantRawSecret(item, QByteArray("\xff\xfe\x80sk", 5)));
    EXPECT_NE(stored(item), QByteArray("placeholder")) << "the raw secret was not planted";
    EXPECT_FALSE(APIKeyStore::read(item));
}

TEST_F(Secrets, LaunchMovesAKeyFoundOnlyUnderTheEarlierService) {
    ASSERT_TRUE(SecretStore::add(APIKeyStore::query("gemini", kEarlier), "gm-old"));
    EXPECT_EQ(APIKeyStore::loadAtLaunch("gemini"), QStringLiteral("gm-old"));
    EXPECT_EQ(stored({kParlora, "gemini-api-key"}), QByteArray("gm-old"));
    EXPECT_FALSE(stored({kEarlier, "gemini-api-key"}));
    // Next launch: read from the app's own service.
    EXPECT_EQ(APIKeyStore::loadAtLaunch("gemini"), QStringLiteral("gm-old"));

    // A key under both services: the app's own wins, the earlier one stays.
    ASSERT_TRUE(APIKeyStore::save("sk-new", "claude"));
    ASSERT_TRUE(SecretStore::add(APIKeyStore::query("claude", kEarlier), "sk-old"));
    EXPECT_EQ(APIKeyStore::loadAtLaunch("claude"), QStringLiteral("sk-new"));
    EXPECT_EQ(stored({kEarlier, "anthropic-api-key"}), QByteArray("sk-old"));

    EXPECT_FALSE(APIKeyStore::loadAtLaunch("daziv"));
}

TEST_F(Secrets, VaultKeyIsMadeOnceAndReplacedWhenNotSixtyFourCharacters) {
    const auto first = VaultKeyStore::loadOrCreate();
    ASSERT_TRUE(first);
    EXPECT_TRUE(isLowerHex64(*first)) << first->toStdString();
    EXPECT_EQ(stored(kVaultItem), first->toUtf8());
    EXPECT_EQ(VaultKeyStore::loadOrCreate(), first);

    for (int length : {63, 65}) {
        SCOPED_TRACE(length);
        SecretStore::remove(kVaultItem);
        const QByteArray planted(length, 'a');
        ASSERT_TRUE(SecretStore::add(kVaultItem, planted));
        const auto made = VaultKeyStore::loadOrCreate();
        ASSERT_TRUE(made);
        EXPECT_TRUE(isLowerHex64(*made));
        EXPECT_NE(made->toUtf8(), planted);
        EXPECT_NE(made, first);
        EXPECT_EQ(stored(kVaultItem), made->toUtf8());
    }
    // Only the length is checked, not the digits.
    const QByteArray odd(64, 'Z');
    SecretStore::remove(kVaultItem);
    ASSERT_TRUE(SecretStore::add(kVaultItem, odd));
    EXPECT_EQ(VaultKeyStore::loadOrCreate(), QString::fromLatin1(odd));
}

// A locked keyring whose unlock prompt cannot show answers a read as if the
// item were missing. The stored key is kept: no new key is made beside it,
// this start goes without one, and after the unlock the old key is back.
TEST_F(Secrets, VaultKeyIsKeptWhileItsKeyringIsLocked) {
    const auto first = VaultKeyStore::loadOrCreate();
    ASSERT_TRUE(first);
    // New items would land in the unlocked session collection.
    ASSERT_TRUE(keyring({"default", "session"}));
    ASSERT_TRUE(keyring({"lock"}));
    EXPECT_EQ(SecretStore::read(kVaultItem).status, SecretStore::Status::Failed);
    EXPECT_FALSE(VaultKeyStore::loadOrCreate());
    EXPECT_EQ(keyring({"count", kVaultItem.service, kVaultItem.account}), QStringLiteral("1"));
    // An item that exists nowhere is still reported missing.
    EXPECT_EQ(SecretStore::read({kParlora, "no-such-account"}).status, SecretStore::Status::NotFound);

    ASSERT_TRUE(keyring({"unlock", qEnvironmentVariable("SERVICES_KEYRING_PASSWORD")}));
    ASSERT_TRUE(keyring({"default", "login"}));
    EXPECT_EQ(VaultKeyStore::loadOrCreate(), first);
    EXPECT_EQ(keyring({"count", kVaultItem.service, kVaultItem.account}), QStringLiteral("1"));
}

// The keyring is locked when the key is asked for and its unlock prompt
// waits; the keyring is then unlocked by other means and the prompt
// dismissed. The lookup answers "not found" although the item is there,
// unlocked by now: the stored key is given, and no new one replaces it.
TEST_F(Secrets, VaultKeyIsKeptWhenTheKeyringIsUnlockedElsewhereAndThePromptDismissed) {
    const auto first = VaultKeyStore::loadOrCreate();
    ASSERT_TRUE(first);
    QProcess prompter;
    prompter.setProcessChannelMode(QProcess::MergedChannels);
    prompter.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral(SERVICES_FIXTURES_DIR "/silent_prompter.py")});
    const auto waitForLine = [&](const QByteArray& word) {
        QByteArray seen;
        QElapsedTimer t;
        t.start();
        while (!seen.contains(word) && t.elapsed() < 30000) {
            prompter.waitForReadyRead(200);
            seen += prompter.readAll();
        }
        return seen.contains(word);
    };
    ASSERT_TRUE(waitForLine("ready"));
    ASSERT_TRUE(keyring({"lock"}));

    std::optional<QString> answer;
    std::thread asking([&] { answer = VaultKeyStore::loadOrCreate(); });
    const bool prompted = waitForLine("prompting");
    const bool unlocked = prompted && keyring({"unlock", qEnvironmentVariable("SERVICES_KEYRING_PASSWORD")});
    // Ending the prompter dismisses the prompt.
    prompter.kill();
    prompter.waitForFinished();
    asking.join();
    ASSERT_TRUE(prompted) << "the keyring never prompted";
    ASSERT_TRUE(unlocked);

    EXPECT_EQ(answer, first);
    EXPECT_EQ(stored(kVaultItem), first->toUtf8());
    EXPECT_EQ(keyring({"count", kVaultItem.service, kVaultItem.account}), QStringLiteral("1"));
}

TEST_F(Secrets, VaultKeyLivesUnderTheAppFoldersIdentifier) {
    const QString t = qEnvironmentVariable("SERVICES_PRIVATE_DIR");
    ASSERT_FALSE(t.isEmpty());
    const QString app = t + "/Vault.app/Contents";
    QDir().mkpath(app + "/MacOS");
    QDir().mkpath(app + "/Resources");
    ASSERT_TRUE(QFile::copy(QStringLiteral(SERVICES_PROBE), app + "/MacOS/Parlora"));
    writeFile(app + "/Info.plist",
              "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict>"
              "<key>CFBundleIdentifier</key><string>com.example.vaulttest</string></dict></plist>\n");
    QProcess p;
    p.start(app + "/MacOS/Parlora", {"vault"});
    ASSERT_TRUE(p.waitForFinished(60000));
    const QString key = QString::fromUtf8(p.readAllStandardOutput()).trimmed();
    ASSERT_TRUE(isLowerHex64(key)) << key.toStdString();
    const SecretStore::Item theirs{"com.example.vaulttest", "account-vault-key"};
    EXPECT_EQ(stored(theirs), key.toUtf8());
    EXPECT_NE(stored(kVaultItem), key.toUtf8());
    SecretStore::remove(theirs);
}

TEST_F(Secrets, HubReceivesTheVaultKeyAndTheStoredApiKeysOnlyInItsEnvironment) {
    const QString t = qEnvironmentVariable("SERVICES_PRIVATE_DIR");
    const QString root = t + "/root";
    QDir().mkpath(root + "/hub");
    ASSERT_TRUE(QFile::copy(QStringLiteral(SERVICES_FIXTURES_DIR "/hubs/env_dump.js"), root + "/hub/server.js"));
    QDir::setCurrent(root);  // becomes the resource root on first use
    const QString out = t + "/env.json";
    qputenv("SERVICES_ENV_OUT", out.toLocal8Bit());

    ASSERT_TRUE(APIKeyStore::save("sk-groq-123", "groq"));
    HubProcess hub("fast", "en_US", false);
    for (const QString& p : HubProcess::keyEnv().keys())
        if (auto k = APIKeyStore::loadAtLaunch(p)) hub.apiKeys[p] = *k;
    const auto vault = VaultKeyStore::loadOrCreate();
    ASSERT_TRUE(vault);
    bool running = false;
    hub.onState = [&](const HubProcess::State& s) { running = running || s.kind == HubProcess::State::Kind::running; };
    hub.start();
    ASSERT_TRUE(waitFor([&] { return running; }));
    const auto env = QJsonDocument::fromJson(readAll(out)).object()["env"].toObject();
    EXPECT_EQ(env["PARLORA_VAULT_KEY"].toString(), *vault);
    EXPECT_EQ(env["GROQ_API_KEY"].toString(), "sk-groq-123");
    EXPECT_FALSE(env.contains("OPENAI_API_KEY"));
    // Never on the command line or in the log.
    EXPECT_EQ(QJsonDocument::fromJson(readAll(out)).object()["argv"].toArray().size(), 2);
    for (const QString& line : hub.log()) EXPECT_FALSE(line.contains(*vault));
    hub.stop();
    settle(100);
    qunsetenv("SERVICES_ENV_OUT");
}

// --- no secret service ------------------------------------------------------

TEST(NoSecretService, ReadsFindNothingSavesFailAndNothingIsWrittenToFiles) {
    const QString t = qEnvironmentVariable("SERVICES_PRIVATE_DIR");
    ASSERT_FALSE(t.isEmpty());
    EXPECT_EQ(SecretStore::read({kParlora, "groq-api-key"}).status, SecretStore::Status::Failed);
    EXPECT_FALSE(APIKeyStore::read(APIKeyStore::query("groq", kParlora)));
    EXPECT_FALSE(APIKeyStore::save("sk-must-not-land-anywhere", "groq"));
    EXPECT_FALSE(APIKeyStore::loadAtLaunch("openai"));
    EXPECT_FALSE(SecretStore::add({kParlora, "x"}, "sk-must-not-land-anywhere"));
    EXPECT_FALSE(VaultKeyStore::loadOrCreate());

    // No plain-text fallback: no file in the home, config or data folders,
    // and none anywhere under the private folder holds the key.
    for (const char* var : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
        QDirIterator home(qEnvironmentVariable(var), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        EXPECT_FALSE(home.hasNext()) << var << ": " << home.next().toStdString();
    }
    QDirIterator it(t, QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString f = it.next();
        EXPECT_FALSE(readAll(f).contains("sk-must-not-land-anywhere")) << f.toStdString();
    }
}

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
