// The account requests the control window hands to the app, sent to a
// scripted HTTP server on 127.0.0.1: address, token, body, and the answer
// and error text each reply gives.
#include "AppDelegate.h"
#include "test_support.h"

#include <QApplication>
#include <QJsonDocument>
#include <QTcpServer>
#include <QTcpSocket>
#include <QPointer>
#include <QThread>

#include <algorithm>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct Request {
    QByteArray method;
    QByteArray path;
    QMap<QByteArray, QByteArray> headers; // names in lower case
    QByteArray body;
};

// Answers each request with the scripted status line, content type and body.
class ScriptedServer : public QObject {
public:
    // These three are read when a request is answered, not when the server is built, so a test can
    // change them between requests.
    QByteArray status = "200 OK";
    QByteArray contentType = "application/json";
    QByteArray body = "{}";
    QList<Request> requests;

    ScriptedServer()
    {
        // Port 0 lets the system pick a free port, which port() then reports. EXPECT is used
        // because gtest's ASSERT macros cannot be used in a constructor.
        EXPECT_TRUE(server.listen(QHostAddress::LocalHost, 0));
        QObject::connect(&server, &QTcpServer::newConnection, this, [this] {
            // One signal may stand for several waiting connections, so all of them are taken.
            while (QTcpSocket* socket = server.nextPendingConnection()) {
                // A request may arrive in several pieces. Each connection collects its own, and
                // the buffer lives until the disconnected handler deletes it.
                auto* buffer = new QByteArray;
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
                    *buffer += socket->readAll();
                    const qsizetype end = buffer->indexOf("\r\n\r\n");
                    if (end < 0)
                        return;
                    Request r;
                    const QList<QByteArray> lines = buffer->left(end).split('\n');
                    const QList<QByteArray> first = lines[0].trimmed().split(' ');
                    r.method = first.value(0);
                    r.path = first.value(1);
                    for (qsizetype i = 1; i < lines.size(); ++i) {
                        const qsizetype colon = lines[i].indexOf(':');
                        if (colon > 0)
                            r.headers.insert(lines[i].left(colon).trimmed().toLower(),
                                             lines[i].mid(colon + 1).trimmed());
                    }
                    // Without the header the length is 0, so the request is complete as soon as
                    // its headers are.
                    const int length = r.headers.value("content-length", "0").toInt();
                    // The 4 is the blank line's own "\r\n\r\n". With headers ending at 120 and a
                    // body of 2 bytes, nothing is answered until 126 bytes are in.
                    if (buffer->size() < end + 4 + length)
                        return;
                    r.body = buffer->mid(end + 4, length);
                    // Recorded before the reply is written, so a test that has its answer also
                    // finds the request in the list.
                    requests.append(r);
                    socket->write("HTTP/1.1 " + status + "\r\nContent-Type: " + contentType +
                                  "\r\nContent-Length: " + QByteArray::number(body.size()) +
                                  "\r\nConnection: close\r\n\r\n" + body);
                    // Closes only after the pending reply has been sent. With one request per
                    // connection, the buffer never has to be cut for a second one.
                    socket->disconnectFromHost();
                });
                QObject::connect(socket, &QTcpSocket::disconnected, socket, [socket, buffer] {
                    delete buffer;
                    socket->deleteLater();
                });
            }
        });
    }

    int port() const { return server.serverPort(); }

private:
    QTcpServer server;
};

// What the completion delivered. Answer and error are separate optionals because a reply may give
// both, either or neither; the counter reveals a completion that comes twice.
struct Outcome {
    int calls = 0;
    // Starts true and is only ever combined with "and", so a single call on another thread leaves
    // it false.
    bool onMainThread = true;
    std::optional<QJsonObject> answer;
    std::optional<QString> error;
};

class AccountTransport : public ::testing::Test {
protected:
    AppDelegate d{Config::parse({"/app/Parlora"})};
    ScriptedServer server;
    Outcome outcome;

    // Returns without running the event loop, so a test can tell what was completed within the
    // call itself. send() is the variant that waits.
    void request(const QString& action, const QJsonObject& body)
    {
        d.controlDidRequestAccountAction(action, body, [this](const std::optional<QJsonObject>& answer,
                                                              const std::optional<QString>& error) {
            ++outcome.calls;
            outcome.onMainThread = outcome.onMainThread && QThread::currentThread() == qApp->thread();
            outcome.answer = answer;
            outcome.error = error;
        });
    }

    // Sends and waits for the completion, then makes sure it came only once.
    void send(const QString& action, const QJsonObject& body = {})
    {
        request(action, body);
        ASSERT_TRUE(waitUntil([&] { return outcome.calls > 0; }, 60000));
        spin(50);
        // Counts since the last reset, so a test that sends more than once sets `outcome = {}`
        // before each further send.
        EXPECT_EQ(outcome.calls, 1);
        EXPECT_TRUE(outcome.onMainThread);
    }

    QString link(const QString& fragment) const
    {
        return QStringLiteral("http://127.0.0.1:%1/account#%2").arg(server.port()).arg(fragment);
    }
};

const QString kStillStarting = QStringLiteral("Parlora is still starting. Try again in a moment.");

TEST_F(AccountTransport, PostsTheBodyWithTheTokenFromTheFragment)
{
    d.accountURL = link("t=ab12cd34");
    server.body = R"({"ok":true,"email":"ana@example.org"})";
    send("sign-in", QJsonObject{{"email", "ana@example.org"}, {"password", "hunter22"}});

    // An assertion, since the next line indexes the list.
    ASSERT_EQ(server.requests.size(), 1);
    const Request& r = server.requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/api/account/sign-in");
    EXPECT_EQ(r.headers.value("x-parlora-token"), "ab12cd34");
    EXPECT_EQ(r.headers.value("content-type"), "application/json");
    // Compared as parsed objects, so key order and spacing in the sent text do not matter.
    EXPECT_EQ(QJsonDocument::fromJson(r.body).object(),
              (QJsonObject{{"email", "ana@example.org"}, {"password", "hunter22"}}));

    ASSERT_TRUE(outcome.answer.has_value());
    EXPECT_EQ(outcome.answer->value("email").toString(), "ana@example.org");
    EXPECT_FALSE(outcome.error.has_value());
}

TEST_F(AccountTransport, AFragmentWithoutTheMarkerIsTheTokenAsItIs)
{
    // There is no "t=" to strip here, so the whole fragment has to arrive in the header.
    d.accountURL = link("plain-token");
    send("sign-out");
    ASSERT_EQ(server.requests.size(), 1);
    EXPECT_EQ(server.requests[0].headers.value("x-parlora-token"), "plain-token");
    EXPECT_EQ(server.requests[0].path, "/api/account/sign-out");
}

TEST_F(AccountTransport, WithoutAUsableAccountLinkItEndsAtOnceAndSendsNothing)
{
    const QList<std::optional<QString>> links = {
        std::nullopt,                                                    // not announced yet
        QStringLiteral("http://127.0.0.1/account#t=abc"),                // no port
        QStringLiteral("http://127.0.0.1:%1/account").arg(server.port()), // no fragment
        QStringLiteral("not a link at all"),
    };
    for (const auto& l : links) {
        SCOPED_TRACE(l.value_or("(none)").toStdString());
        outcome = {};
        d.accountURL = l;
        // request() rather than send(): waiting would hide whether the completion came before the
        // call returned.
        request("sign-in", {});
        // Before returning.
        EXPECT_EQ(outcome.calls, 1);
        EXPECT_FALSE(outcome.answer.has_value());
        EXPECT_EQ(outcome.error, kStillStarting);
    }
    // Leaves time for a stray request to arrive. Only the third link names this server's port, so
    // that is the one that could show up here.
    spin(200);
    EXPECT_TRUE(server.requests.isEmpty());
}

TEST_F(AccountTransport, ErrorStatusesGiveTheServiceMessageOrTheStatus)
{
    d.accountURL = link("t=tok");
    struct Case {
        QByteArray status, type, body;
        // An error status can still carry an answer: a JSON object in the body is handed over
        // along with the error text.
        bool hasAnswer;
        QString error;
    };
    // The first body supplies the text itself. In the second the message is a number, so the text
    // falls back to the status while the object is still delivered. The third is not JSON, and the
    // fourth is valid JSON but an array, so neither gives an answer.
    const QList<Case> cases = {
        {"401 Unauthorized", "application/json", R"({"message":"Wrong email or password."})", true,
         "Wrong email or password."},
        {"400 Bad Request", "application/json", R"({"message":7,"field":"email"})", true,
         "Something went wrong (400)."},
        {"500 Internal Server Error", "text/html", "<html><body>Oops</body></html>", false,
         "Something went wrong (500)."},
        {"503 Service Unavailable", "application/json", "[1,2]", false, "Something went wrong (503)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status.toStdString());
        outcome = {};
        server.status = c.status;
        server.contentType = c.type;
        server.body = c.body;
        send("sign-in");
        EXPECT_EQ(outcome.answer.has_value(), c.hasAnswer);
        EXPECT_EQ(outcome.error, c.error);
    }
    // The error object itself comes with its message.
    server.status = "401 Unauthorized";
    // The content type is still "application/json" from the last case above.
    server.body = R"({"message":"Wrong email or password.","code":"bad-login"})";
    outcome = {};
    send("sign-in");
    ASSERT_TRUE(outcome.answer.has_value());
    EXPECT_EQ(outcome.answer->value("code").toString(), "bad-login");
}

TEST_F(AccountTransport, StatusOkWithoutAJsonObjectHasNoAnswerAndNoError)
{
    // The status stays at its default of 200, so the caller learns of success only from the
    // missing error.
    d.accountURL = link("t=tok");
    server.contentType = "text/plain";
    server.body = "fine";
    send("resend-code");
    EXPECT_FALSE(outcome.answer.has_value());
    EXPECT_FALSE(outcome.error.has_value());
}

TEST_F(AccountTransport, ARefusedConnectionPointsToTheLocalServer)
{
    // No HTTP status ever arrives, so the text cannot be the "Something went wrong" one with a
    // number.
    d.accountURL = QStringLiteral("http://127.0.0.1:%1/account#t=tok").arg(closedPort());
    send("sign-in");
    EXPECT_FALSE(outcome.answer.has_value());
    EXPECT_EQ(outcome.error,
              QStringLiteral("Parlora's local server isn't responding. Try Restart Server in Settings."));
}

// Sends a 200 status line, headers and `bodyPart` for each request, then
// ends the transfer its own way: closes, resets, or holds the connection
// open without another byte.
class CutServer : public QObject {
public:
    // `close` ends the connection after the pending bytes are sent, `reset` drops it at once, and
    // `stall` has no branch below because doing nothing is its effect.
    enum class End { close, reset, stall };
    End end = End::close;
    QByteArray bodyPart;
    // More than any body part used here, so the client can tell that the transfer is incomplete.
    int declaredLength = 100;

    CutServer()
    {
        EXPECT_TRUE(server.listen(QHostAddress::LocalHost, 0));
        QObject::connect(&server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = server.nextPendingConnection()) {
                held.append(socket);
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    request += socket->readAll();
                    // Waits for the headers only and answers once. The flag and the collected
                    // bytes belong to the server, not to a connection, so each case needs a server
                    // of its own.
                    if (!request.contains("\r\n\r\n") || answered)
                        return;
                    answered = true;
                    socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                  QByteArray::number(declaredLength) + "\r\n\r\n" + bodyPart);
                    // abort() throws away what Qt has not yet written. Without the flush, the
                    // reset case could lose even its headers and would no longer test a cut after
                    // them.
                    socket->flush();
                    if (end == End::close)
                        socket->disconnectFromHost();
                    else if (end == End::reset)
                        socket->abort();
                });
            }
        });
    }

    int port() const { return server.serverPort(); }

private:
    QTcpServer server;
    QList<QPointer<QTcpSocket>> held;
    QByteArray request;
    bool answered = false;
};

TEST(AccountTransportCut, ATransferCutAfterItsHeadersIsAFailure)
{
    // The three run at once: the stall ends only at the 30 s timeout.
    AppDelegate d{Config::parse({"/app/Parlora"})};
    struct Case {
        const char* name;
        CutServer::End end;
        QByteArray bodyPart;
    };
    // The reset case sends a complete JSON object on purpose: it parses, but 89 of the 100
    // declared bytes are missing, so it must not pass as an answer.
    const Case cases[] = {
        {"headers, then closed", CutServer::End::close, ""},
        {"11 of 100 bytes, then reset", CutServer::End::reset, R"({"ok":true})"},
        {"headers, then silence", CutServer::End::stall, ""},
    };
    std::vector<std::unique_ptr<CutServer>> servers;
    // Sized in advance, because the completions write by index in whatever order the transfers
    // end.
    std::vector<Outcome> outcomes(std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        auto server = std::make_unique<CutServer>();
        server->end = cases[i].end;
        server->bodyPart = cases[i].bodyPart;
        // Overwritten in the next round while this request is still under way, so each request has
        // to take its address at the time of the call.
        d.accountURL = QStringLiteral("http://127.0.0.1:%1/account#t=tok").arg(server->port());
        d.controlDidRequestAccountAction(
            "sign-in", {}, [&outcomes, i](const std::optional<QJsonObject>& answer, const std::optional<QString>& error) {
                ++outcomes[i].calls;
                outcomes[i].answer = answer;
                outcomes[i].error = error;
            });
        // Keeps the server listening until the test ends. Moving the pointer leaves the object in
        // place, which matters as a QObject can be neither copied nor moved.
        servers.push_back(std::move(server));
    }
    ASSERT_TRUE(waitUntil([&] {
        return std::all_of(outcomes.begin(), outcomes.end(), [](const Outcome& o) { return o.calls > 0; });
    }, 60000));
    // Gives a second completion the chance to show up before the calls are counted.
    spin(50);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(outcomes[i].calls, 1);
        EXPECT_FALSE(outcomes[i].answer.has_value());
        // The same text as for a refused connection: the 200 already received must not turn a cut
        // transfer into a success.
        EXPECT_EQ(outcomes[i].error,
                  QStringLiteral("Parlora's local server isn't responding. Try Restart Server in Settings."));
    }
}

} // namespace

int main(int argc, char** argv)
{
    // Sockets, timers and the thread check in the fixture all rely on the application object, so
    // it is created before any test runs.
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
