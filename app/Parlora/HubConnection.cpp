#include "HubConnection.h"

struct HubConnection::Shared {
    HubDelegate* delegate = nullptr;
    double retryDelay = 0.5;
    bool closed = false;
    bool announced = false;
};

HubConnection::HubConnection(int port) : port_(port), shared_(std::make_shared<Shared>()) {}
HubConnection::~HubConnection() = default;
void HubConnection::setDelegate(HubDelegate* d) { shared_->delegate = d; }
HubDelegate* HubConnection::delegate() const { return shared_->delegate; }
void HubConnection::connect() {}
void HubConnection::disconnect() { shared_->closed = true; }
void HubConnection::send(const QJsonObject&) {}
double HubConnection::retryDelay() const { return shared_->retryDelay; }
bool HubConnection::closed() const { return shared_->closed; }
bool HubConnection::announced() const { return shared_->announced; }
bool HubConnection::hasTask() const { return false; }
void HubConnection::setScheduler(Scheduler) {}
QString HubConnection::address(int port)
{
    return QStringLiteral("ws://127.0.0.1:%1/?role=viewer&client=mac-app").arg(port);
}
QString HubConnection::statusLabel(const QString& state, const std::optional<QString>&) { return state; }
void HubConnection::dispatch(const QString&, const QJsonObject&) {}
