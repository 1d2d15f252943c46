#include "MqttClient.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <random>
#include <utility>

#include "TlsProbe.h"
#include "box/Connection.h"
#include "output/Output.h"

namespace mivo::cli::bridge {

namespace {

// libmosquitto's word for an error code; errno's for a failed system call.
std::string errorText(int rc) {
    // A connection attempt the library gives up on sets no errno.
    if (rc == MOSQ_ERR_ERRNO) return errno ? std::strerror(errno) : "no answer";
    return mosquitto_strerror(rc);
}

// The longest each step of the handshake that finds why TLS failed may take.
constexpr int kTlsProbeMs = 10000;

// Commands waiting for the bridge's thread at most.
constexpr std::size_t kIncomingLimit = 256;

// The longest a connection with a session waits for the broker's port to answer.
constexpr int kReachMs = 10000;
// Subscription identifiers run from 1 to this.
constexpr uint32_t kLargestSubscriptionId = 268435455;

// Whether a TCP connection to host:port can be made within kReachMs (ended early when
// `stopping` turns true): empty when it can, else why not.
std::string reach(const std::string& host, int port, const std::atomic<bool>& stopping) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found)) {
        return gai_strerror(rc);
    }
    std::string why = "no address";
    for (const addrinfo* a = found; a; a = a->ai_next) {
        const int fd =
            ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        int error = ::connect(fd, a->ai_addr, a->ai_addrlen) == 0 ? 0 : errno;
        for (int waited = 0; error == EINPROGRESS && waited < kReachMs && !stopping;
             waited += 250) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, 250) > 0) {
                socklen_t size = sizeof error;
                if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
            }
        }
        ::close(fd);
        if (error == 0) {
            ::freeaddrinfo(found);
            return {};
        }
        why = error == EINPROGRESS ? "no answer" : std::strerror(error);
    }
    ::freeaddrinfo(found);
    return why;
}

}  // namespace

std::string mqttTextProblem(const std::string& text, std::size_t limit) {
    if (text.size() > limit) {
        return "is " + std::to_string(text.size()) + " bytes long, more than the " +
               std::to_string(limit) + " it may have";
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // C0 controls and DEL, and the C1 controls U+0080..U+009F (C2 80..C2 9F).
        const bool c1 =
            c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F;
        if (c < 0x20 || c == 0x7F || c1) {
            return "holds a control character at byte " + std::to_string(i);
        }
    }
    if (mosquitto_validate_utf8(text.data(), static_cast<int>(text.size())) != MOSQ_ERR_SUCCESS) {
        return "is not valid UTF-8";
    }
    return {};
}

MqttClient::MqttClient(BrokerOptions options, std::function<void()> wake)
    : options_(std::move(options)), wake_(std::move(wake)) {
    // Once a process, before the first client; the process's end cleans up.
    static std::once_flag libraryReady;
    std::call_once(libraryReady, [] { mosquitto_lib_init(); });
    mosq_ = mosquitto_new(options_.clientId.c_str(), !options_.persistent, this);
    if (!mosq_) throw Failure("cannot set up an MQTT client: " + errorText(MOSQ_ERR_ERRNO));
    // Our own thread runs the network loop and another one publishes.
    mosquitto_threaded_set(mosq_, true);
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_connect_v5_callback_set(mosq_, &MqttClient::onConnect);
    mosquitto_disconnect_v5_callback_set(mosq_, &MqttClient::onDisconnect);
    mosquitto_publish_v5_callback_set(mosq_, &MqttClient::onPublish);
    mosquitto_message_v5_callback_set(mosq_, &MqttClient::onMessage);
    mosquitto_subscribe_v5_callback_set(mosq_, &MqttClient::onSubscribe);
    // A start of its own for each run, so that a subscription left in the broker's session
    // by an earlier run does not carry the identifier of this one's.
    subscriptionId_ = std::random_device()() % kLargestSubscriptionId;
    int rc = MOSQ_ERR_SUCCESS;
    if (options_.username) {
        rc = mosquitto_username_pw_set(mosq_, options_.username->c_str(),
                                       options_.password ? options_.password->c_str() : nullptr);
        if (rc != MOSQ_ERR_SUCCESS)
            throw Failure("the MQTT user name was refused: " + errorText(rc));
    }
    if (options_.tls) {
        const char* cafile = options_.cafile.empty() ? nullptr : options_.cafile.c_str();
        rc = mosquitto_tls_set(mosq_, cafile, cafile ? nullptr : "/etc/ssl/certs",
                               options_.cert.empty() ? nullptr : options_.cert.c_str(),
                               options_.key.empty() ? nullptr : options_.key.c_str(), nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            throw Failure("cannot use the TLS files (--cafile, --cert, --key): " + errorText(rc));
        }
    }
    if (!options_.willTopic.empty()) {
        rc = mosquitto_will_set_v5(mosq_, options_.willTopic.c_str(),
                                   static_cast<int>(options_.willPayload.size()),
                                   options_.willPayload.data(), 1, true, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) throw Failure("cannot set the MQTT will: " + errorText(rc));
    }
}

MqttClient::~MqttClient() {
    stop();
    mosquitto_destroy(mosq_);
}

// Meant for one call per client: assigning to a thread_ that is still joinable ends the process,
// and stopping_ is not cleared after a stop().
void MqttClient::start() {
    thread_ = std::thread([this] { run(); });
}

// Does nothing when the thread was not started or has already been joined. It must not be called
// from wake_ on the network thread, which cannot join itself.
void MqttClient::stop() {
    if (!thread_.joinable()) return;
    {
        // stopping_ is atomic, yet it is set under the mutex: otherwise pause() could read false,
        // miss the notification and sleep its full time.
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    stopCv_.notify_all();
    mosquitto_disconnect(mosq_);  // wakes the loop, which then ends
    thread_.join();
    connected_ = false;
}

void MqttClient::pause(int seconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    stopCv_.wait_for(lock, std::chrono::seconds(seconds), [this] { return stopping_.load(); });
}

std::string MqttClient::tlsFailure(int rc) const {
    std::string why = probeTls(
        {options_.host, options_.port, options_.cafile, options_.cert, options_.key}, kTlsProbeMs);
    return why.empty() ? errorText(rc) : why;
}

void MqttClient::run() {
    const std::string where = options_.host + ":" + std::to_string(options_.port);
    int backoff = 1;
    bool socketOpen = false;
    bool first = true;
    while (!stopping_) {
        if (!socketOpen) {
            applyWill();
            // Without waiting for the connection: the loop below completes it in its
            // one-second steps, so that stop() never waits out a TCP connect (a session's
            // connect waits, but only once the broker's port has answered).
            const bool session = options_.persistent;
            const int rc = session ? connectSession()
                           : first
                               ? mosquitto_connect_async(mosq_, options_.host.c_str(),
                                                         options_.port, options_.keepaliveSeconds)
                               : mosquitto_reconnect_async(mosq_);
            if (rc != MOSQ_ERR_SUCCESS) {
                if (stopping_) break;
                // A name that does not resolve is as likely to come back as a broker that is
                // down: both are retried.
                // On a quick link the handshake may start, and fail, within the connect call.
                const std::string why = session && !unreachable_.empty() ? unreachable_
                                        : rc == MOSQ_ERR_TLS             ? tlsFailure(rc)
                                                                         : errorText(rc);
                note("cannot reach the broker at " + where + " (" + why + "); trying again in " +
                     std::to_string(backoff) + " s");
                pause(backoff);
                backoff = std::min(backoff * 2, options_.maxBackoffSeconds);
                continue;
            }
            first = false;
            socketOpen = true;
        }
        const int rc = mosquitto_loop(mosq_, 1000, 1);
        if (resetBackoff_.exchange(false)) backoff = 1;
        if (rc == MOSQ_ERR_SUCCESS) continue;
        socketOpen = false;
        if (stopping_ || fatal()) break;
        if (fallback_.exchange(false)) {
            mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
            v5_ = false;
            note("the broker does not speak MQTT 5; using MQTT 3.1.1");
            continue;
        }
        // A connection the broker never accepted (TLS refused, say) was not lost.
        const bool wasUp = sessionUp_.exchange(false);
        std::string why = errorText(rc);
        if (takenOver_.exchange(false)) {
            why = "another client took the session: it connected with the client id " +
                  options_.clientId;
        } else if (options_.tls && !wasUp) {
            why = tlsFailure(rc);
        }
        note((wasUp ? "lost the broker at " : "cannot reach the broker at ") + where + " (" + why +
             "); trying again in " + std::to_string(backoff) + " s");
        pause(backoff);
        backoff = std::min(backoff * 2, options_.maxBackoffSeconds);
    }
    wake_();
}

// The session's expiry goes with the CONNECT only through libmosquitto's connect that waits
// for the TCP connection; that it will not wait long is made sure of first, in steps that
// stop() ends.
int MqttClient::connectSession() {
    unreachable_ = reach(options_.host, options_.port, stopping_);
    if (!unreachable_.empty()) return MOSQ_ERR_NO_CONN;
    // MQTT 3.1.1 has no expiry: the broker keeps such a session as long as it is set up to.
    mosquitto_property* props = nullptr;
    int rc = v5_ ? mosquitto_property_add_int32(&props, MQTT_PROP_SESSION_EXPIRY_INTERVAL,
                                                options_.sessionExpirySeconds)
                 : MOSQ_ERR_SUCCESS;
    if (rc == MOSQ_ERR_SUCCESS) {
        rc = mosquitto_connect_bind_v5(mosq_, options_.host.c_str(), options_.port,
                                       options_.keepaliveSeconds, nullptr, props);
    }
    mosquitto_property_free_all(&props);
    return rc;
}

MqttClient::Sent MqttClient::publish(const std::string& topic, const std::string& payload, int qos,
                                     bool retain, const std::optional<std::string>& correlation,
                                     std::size_t records) {
    if (!connected_) return Sent::NotConnected;
    if (inFlight() >= options_.window) return Sent::WindowFull;
    mosquitto_property* props = nullptr;
    if (correlation && v5_) {
        mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, correlation->data(),
                                      static_cast<uint16_t>(correlation->size()));
    }
    int mid = 0;
    const int rc =
        mosquitto_publish_v5(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()),
                             payload.data(), qos, retain, props);
    mosquitto_property_free_all(&props);
    if (rc == MOSQ_ERR_NO_CONN) return Sent::NotConnected;
    if (rc != MOSQ_ERR_SUCCESS) return Sent::Refused;
    std::lock_guard<std::mutex> lock(mutex_);
    const auto early = confirmedEarly_.find(mid);
    if (early == confirmedEarly_.end()) {
        Unconfirmed& u = inFlight_[mid];
        u = Unconfirmed{qos, records, topic, {}, ++handedOver_};
        if (options_.keepPayloads && qos > 0) u.payload = payload;
    } else {
        if (early->second >= 0x80) noteRefusal(topic, early->second, records);
        confirmedEarly_.erase(early);
    }
    return Sent::Ok;
}

bool MqttClient::subscribe(const std::string& pattern, int qos, const std::string& own) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ownTopic_ = own;
    }
    const int options = v5_ ? MQTT_SUB_OPT_NO_LOCAL | MQTT_SUB_OPT_SEND_RETAIN_NEVER : 0;
    mosquitto_property* props = nullptr;
    if (v5_) {
        const uint32_t id = subscriptionId_ % kLargestSubscriptionId + 1;
        subscriptionId_ = id;
        mosquitto_property_add_varint(&props, MQTT_PROP_SUBSCRIPTION_IDENTIFIER, id);
    }
    int mid = 0;
    const int rc = mosquitto_subscribe_v5(mosq_, &mid, pattern.c_str(), qos, options, props);
    mosquitto_property_free_all(&props);
    subscribeMid_ = mid;
    return rc == MOSQ_ERR_SUCCESS;
}

void MqttClient::setWill(std::string payload) {
    std::lock_guard<std::mutex> lock(mutex_);
    nextWill_ = std::move(payload);
}

// On the network thread, between connections.
void MqttClient::applyWill() {
    std::optional<std::string> will;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        will.swap(nextWill_);
    }
    if (!will || options_.willTopic.empty()) return;
    if (mosquitto_will_set_v5(mosq_, options_.willTopic.c_str(), static_cast<int>(will->size()),
                              will->data(), 1, true, nullptr) != MOSQ_ERR_SUCCESS) {
        note("cannot update the MQTT will; the broker keeps the one before");
    }
}

std::optional<std::string> MqttClient::fatal() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return fatal_;
}

// Called with the mutex held.
void MqttClient::noteRefusal(const std::string& topic, int reason, std::size_t records) {
    refused_ += records;
    if (!refusal_ && !refusalTaken_) {
        refusal_ = "the broker refused a message on " + topic + " (" +
                   mosquitto_reason_string(reason) + ")";
    }
}

std::optional<std::string> MqttClient::takeRefusal() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!refusal_) return std::nullopt;
    refusalTaken_ = true;
    return std::exchange(refusal_, std::nullopt);
}

std::vector<Incoming> MqttClient::takeMessages() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Incoming> taken;
    // The swap keeps the lock short and leaves onMessage an empty queue, with all 256 places free.
    taken.swap(incoming_);
    return taken;
}

std::size_t MqttClient::inFlight() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return inFlight_.size();
}

std::vector<Unconfirmed> MqttClient::takeUnconfirmed() {
    std::vector<Unconfirmed> left;
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& entry : inFlight_) {
        if (entry.second.qos > 0) left.push_back(std::move(entry.second));
    }
    inFlight_.clear();
    std::sort(left.begin(), left.end(),
              [](const Unconfirmed& a, const Unconfirmed& b) { return a.order < b.order; });
    return left;
}

void MqttClient::onConnect(mosquitto*, void* self, int rc, int flags, const mosquitto_property*) {
    auto* c = static_cast<MqttClient*>(self);
    if (rc == 0) {
        c->sessionPresent_ = (flags & 1) != 0;
        c->subscribeMid_ = -1;
        c->subscribeAcked_ = -2;
        c->connected_ = true;
        c->sessionUp_ = true;
        c->justConnected_ = true;
        c->resetBackoff_ = true;
        c->wake_();
        return;
    }
    const bool v5 = c->v5_;
    const std::string why = v5 ? mosquitto_reason_string(rc) : mosquitto_connack_string(rc);
    if (v5 &&
        (rc == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION || rc == CONNACK_REFUSED_PROTOCOL_VERSION)) {
        c->fallback_ = true;
        return;
    }
    const bool credentials =
        v5 ? rc == MQTT_RC_BAD_USERNAME_OR_PASSWORD || rc == MQTT_RC_NOT_AUTHORIZED
           : rc == CONNACK_REFUSED_BAD_USERNAME_PASSWORD || rc == CONNACK_REFUSED_NOT_AUTHORIZED;
    if (credentials) {
        {
            std::lock_guard<std::mutex> lock(c->mutex_);
            c->fatal_ = "the broker refused the connection: " + why;
        }
        c->wake_();
        return;
    }
    note("the broker refused the connection: " + why);
}

void MqttClient::onDisconnect(mosquitto*, void* self, int rc, const mosquitto_property*) {
    auto* c = static_cast<MqttClient*>(self);
    c->connected_ = false;
    if (rc == MQTT_RC_SESSION_TAKEN_OVER) c->takenOver_ = true;
    {
        // The library sends its QoS 1 and 2 messages again after a reconnect; QoS 0 ones not
        // yet written are gone.
        std::lock_guard<std::mutex> lock(c->mutex_);
        for (auto it = c->inFlight_.begin(); it != c->inFlight_.end();) {
            if (it->second.qos == 0) {
                c->lost_ += it->second.records;
                it = c->inFlight_.erase(it);
            } else {
                ++it;
            }
        }
    }
    c->wake_();
}

// `reason`: the MQTT 5 reason code of the acknowledgement, 0x80 and above a refusal.
void MqttClient::onPublish(mosquitto*, void* self, int mid, int reason, const mosquitto_property*) {
    auto* c = static_cast<MqttClient*>(self);
    {
        std::lock_guard<std::mutex> lock(c->mutex_);
        const auto it = c->inFlight_.find(mid);
        if (it == c->inFlight_.end()) {
            c->confirmedEarly_[mid] = reason;
        } else {
            if (reason >= 0x80) c->noteRefusal(it->second.topic, reason, it->second.records);
            c->inFlight_.erase(it);
        }
    }
    c->wake_();
}

void MqttClient::onMessage(mosquitto*, void* self, const mosquitto_message* m,
                           const mosquitto_property* props) {
    auto* c = static_cast<MqttClient*>(self);
    Incoming in;
    in.topic = m->topic ? m->topic : "";
    in.retained = m->retain;
    uint32_t through = 0;
    if (mosquitto_property_read_varint(props, MQTT_PROP_SUBSCRIPTION_IDENTIFIER, &through, false)) {
        in.queued = through != c->subscriptionId_;
    } else {
        // Without identifiers (MQTT 3.1.1): what comes in a session kept from before, ahead
        // of the broker's answer to this connection's subscription.
        in.queued = c->sessionPresent_ && c->subscribeAcked_ != c->subscribeMid_;
    }
    in.payload.assign(static_cast<const char*>(m->payload),
                      static_cast<std::size_t>(std::max(m->payloadlen, 0)));
    void* data = nullptr;
    uint16_t length = 0;
    if (mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &data, &length, false)) {
        in.correlation = std::string(static_cast<const char*>(data), length);
        std::free(data);
    }
    {
        std::lock_guard<std::mutex> lock(c->mutex_);
        if (in.topic == c->ownTopic_) return;  // results: ours, back under MQTT 3.1.1
        if (c->incoming_.size() >= kIncomingLimit) {
            ++c->overflow_;  // a flood of commands: the bridge answers what it can take
        } else {
            c->incoming_.push_back(std::move(in));
        }
    }
    c->wake_();
}

void MqttClient::onSubscribe(mosquitto*, void* self, int mid, int, const int*,
                             const mosquitto_property*) {
    auto* c = static_cast<MqttClient*>(self);
    c->subscribeAcked_ = mid;
}

}  // namespace mivo::cli::bridge
