"""An MQTT peer for the session tests, on the Debian python3-paho-mqtt client.

    mqtt_peer.py PORT COMMAND_FIFO CLIENT_ID [TOPIC ...] [--tls CA]

Subscribes the topics, prints {"event":"ready"} once every subscription is granted,
then prints each received message as {"event":"message","topic","payload","retain"}.
Each JSON line read from the FIFO is published ({"topic","payload","qos","retain"}) and
confirmed with {"event":"sent","topic"}; {"subscribe": topic} adds a subscription and
is confirmed with {"event":"subscribed","topic"}.
"""
import json
import sys
import threading

import paho.mqtt.client as mqtt


def emit(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def main():
    args = sys.argv[1:]
    ca = None
    if "--tls" in args:
        i = args.index("--tls")
        ca = args[i + 1]
        del args[i:i + 2]
    port, fifo, client_id = int(args[0]), args[1], args[2]
    topics = args[3:]
    pending = {}
    lock = threading.Lock()
    client = mqtt.Client(client_id=client_id, protocol=mqtt.MQTTv311)
    if ca:
        client.tls_set(ca_certs=ca)

    def on_connect(c, userdata, flags, rc):
        if rc != 0:
            emit({"event": "refused", "rc": rc})
            return
        if not topics:
            emit({"event": "ready"})
        for t in topics:
            _, mid = c.subscribe(t, 0)
            with lock:
                pending[mid] = ("initial", t)

    def on_subscribe(c, userdata, mid, granted):
        with lock:
            kind, topic = pending.pop(mid, ("initial", ""))
            left = any(k == "initial" for k, _ in pending.values())
        if kind == "initial" and not left:
            emit({"event": "ready"})
        elif kind == "added":
            emit({"event": "subscribed", "topic": topic})

    def on_message(c, userdata, msg):
        emit({"event": "message", "topic": msg.topic,
              "payload": msg.payload.decode("utf-8", "replace"), "retain": bool(msg.retain)})

    client.on_connect = on_connect
    client.on_subscribe = on_subscribe
    client.on_message = on_message
    client.connect("127.0.0.1", port, keepalive=30)
    client.loop_start()
    with open(fifo, "r", encoding="utf-8") as commands:
        for line in commands:
            line = line.strip()
            if not line:
                continue
            cmd = json.loads(line)
            if "subscribe" in cmd:
                with lock:  # held so the grant cannot be handled before it is recorded
                    _, mid = client.subscribe(cmd["subscribe"], 0)
                    pending[mid] = ("added", cmd["subscribe"])
                continue
            info = client.publish(cmd["topic"], cmd.get("payload", ""), qos=cmd.get("qos", 0),
                                  retain=cmd.get("retain", False))
            info.wait_for_publish()
            emit({"event": "sent", "topic": cmd["topic"]})
    client.loop_stop()


if __name__ == "__main__":
    main()
