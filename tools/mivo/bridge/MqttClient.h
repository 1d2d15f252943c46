// The bridge's link to an MQTT broker, on libmosquitto: MQTT 5 first and 3.1.1 when the broker
// does not speak 5, TLS and a user name on request, a will, and its own network thread that
// reconnects with a growing pause while the broker is away. The thread only records what
// happens and calls `wake`; the caller's thread publishes and takes the events.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

struct mosquitto;
struct mosquitto_message;
typedef struct mqtt5__property mosquitto_property;

namespace mivo::cli::bridge {

struct BrokerOptions {
    std::string host;
    int port = 1883;
    bool tls = false;
    std::string cafile, cert, key;  // TLS files; without a CA file the system's CAs
    std::optional<std::string> username, password;
    std::string clientId;
    int keepaliveSeconds = 30;
    int maxBackoffSeconds = 30;          // the pause between attempts doubles from 1 s up to this
    std::string willTopic, willPayload;  // retained, QoS 1
    std::size_t window = 512;            // messages handed to the library and not yet confirmed
    // A session the broker keeps while the bridge is away (clean start off), for this long
    // after a connection ends; MQTT 5 only.
    bool persistent = false;
    uint32_t sessionExpirySeconds = 86400;
    bool keepPayloads = false;  // for takeUnconfirmed()
};

// Why `text` cannot be an MQTT string (a topic, a client id) of at most `limit` bytes: not
// UTF-8, a control character, too long; empty when it can.
std::string mqttTextProblem(const std::string& text, std::size_t limit);

// A message the broker delivered on a subscription.
struct Incoming {
    std::string topic;
    std::string payload;
    std::optional<std::string> correlation;  // MQTT 5 correlation data
    bool retained = false;                   // kept by the broker from before the subscription
    // Queued for us in the session while the bridge was away: delivered through a
    // subscription of an earlier connection, not the current one.
    bool queued = false;
};

// A message handed to the library that the broker had not confirmed.
struct Unconfirmed {
    int qos = 0;
    std::size_t records = 0;
    std::string topic;
    std::string payload;  // with BrokerOptions::keepPayloads
    uint64_t order = 0;   // handed over in this order
};

class MqttClient {
  public:
    // Sets the client up (no connection yet); throws Failure when libmosquitto refuses an
    // option (an unreadable TLS file, say).
    MqttClient(BrokerOptions options, std::function<void()> wake);
    ~MqttClient();
    MqttClient(const MqttClient&) = delete;
    MqttClient& operator=(const MqttClient&) = delete;

    // Starts the network thread, which connects and keeps reconnecting.
    void start();
    // Disconnects and ends the network thread (within about a second).
    void stop();

    enum class Sent { Ok, NotConnected, WindowFull, Refused };
    // Hands one message carrying `records` records to the library; Refused when it will never
    // take it (too large).
    Sent publish(const std::string& topic, const std::string& payload, int qos, bool retain,
                 const std::optional<std::string>& correlation, std::size_t records);
    // Subscribes without the broker's retained messages and without our own messages coming
    // back (options of MQTT 5; messages on `own` are also dropped as they arrive), with an
    // identifier of this connection's, by which messages queued earlier are told apart.
    bool subscribe(const std::string& pattern, int qos, const std::string& own);
    // The will's payload from the next connection on (on the will topic of the options).
    void setWill(std::string payload);

    bool connected() const { return connected_.load(); }
    bool v5() const { return v5_.load(); }
    // The broker still had our session when the current connection began.
    bool sessionPresent() const { return sessionPresent_.load(); }
    // True once after each accepted connection.
    bool takeConnected() { return justConnected_.exchange(false); }
    // Why the broker refused us for good (bad credentials), once it has.
    std::optional<std::string> fatal() const;
    std::vector<Incoming> takeMessages();
    // QoS 0 messages the library still held when a connection broke: lost, to be counted.
    std::size_t takeLost() { return lost_.exchange(0); }
    // Records of messages the broker acknowledged with an error (not authorized, say).
    std::size_t takeRefused() { return refused_.exchange(0); }
    // What the broker said when it first refused a message, once.
    std::optional<std::string> takeRefusal();
    // Messages that came while too many were waiting, dropped unread.
    std::size_t takeOverflow() { return overflow_.exchange(0); }
    std::size_t inFlight() const;
    // After stop(): the QoS 1 and 2 messages the broker never confirmed, in the order they
    // were handed over.
    std::vector<Unconfirmed> takeUnconfirmed();

  private:
    void run();
    void pause(int seconds);
    // Why a TLS connection failed, as a second handshake of our own learns it (else libmosquitto's
    // text for rc).
    std::string tlsFailure(int rc) const;
    void applyWill();
    int connectSession();
    void noteRefusal(const std::string& topic, int reason, std::size_t records);
    static void onConnect(mosquitto*, void* self, int rc, int flags, const mosquitto_property*);
    static void onDisconnect(mosquitto*, void* self, int rc, const mosquitto_property*);
    static void onPublish(mosquitto*, void* self, int mid, int rc, const mosquitto_property*);
    static void onMessage(mosquitto*, void* self, const mosquitto_message* m,
                          const mosquitto_property* props);
    static void onSubscribe(mosquitto*, void* self, int mid, int count, const int* granted,
                            const mosquitto_property* props);

    BrokerOptions options_;
    std::function<void()> wake_;
    mosquitto* mosq_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> connected_{false};
    std::atomic<bool> justConnected_{false};
    std::atomic<bool> sessionUp_{false};  // the broker accepted the current connection
    std::atomic<bool> v5_{true};
    std::atomic<bool> fallback_{false};
    std::atomic<bool> resetBackoff_{false};
    std::atomic<bool> takenOver_{false};  // the broker said another client took the session
    std::atomic<std::size_t> lost_{0};
    std::atomic<std::size_t> overflow_{0};
    std::atomic<std::size_t> refused_{0};
    std::atomic<bool> sessionPresent_{false};
    std::atomic<uint32_t> subscriptionId_{0};  // of the current connection's subscription
    // The current connection's subscription, and the last one the broker confirmed (MQTT
    // 3.1.1's only clue to queued messages).
    std::atomic<int> subscribeMid_{-1}, subscribeAcked_{-2};
    uint64_t handedOver_ = 0;
    std::string unreachable_;  // why the last session's connect found no broker

    mutable std::mutex mutex_;
    std::condition_variable stopCv_;
    std::optional<std::string> fatal_;
    std::vector<Incoming> incoming_;
    std::unordered_map<int, Unconfirmed> inFlight_;  // by message id
    std::unordered_map<int, int> confirmedEarly_;    // reason codes of messages confirmed
                                                     // before publish() recorded them
    std::optional<std::string> refusal_;             // the first refusal, until taken
    bool refusalTaken_ = false;
    std::string ownTopic_;                 // our own messages, not taken when they come back
    std::optional<std::string> nextWill_;  // the will from the next connection on
};

}  // namespace mivo::cli::bridge
