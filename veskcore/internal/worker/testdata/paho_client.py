#!/usr/bin/python3
"""A paho-mqtt peer for the session tests.

  paho_client.py publish PORT TOPIC QOS PAYLOAD   publish one message, print "published"
  paho_client.py watch PORT TOPIC COUNT           print "subscribed", then each payload
                                                  received, one a line, COUNT in all
  paho_client.py --auth USER:PASSWORD ...         the same, logged in
"""
import sys

import paho.mqtt.client as mqtt


def main():
    argv = sys.argv
    auth = None
    if argv[1] == "--auth":
        auth = argv[2].split(":", 1)
        argv = argv[:1] + argv[3:]
    sys.argv = argv
    mode, port, topic = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    client = mqtt.Client(protocol=mqtt.MQTTv311)
    if auth:
        client.username_pw_set(auth[0], auth[1])
    client.connect("127.0.0.1", port, keepalive=60)
    if mode == "publish":
        info = client.publish(topic, sys.argv[5], qos=int(sys.argv[4]))
        client.loop_start()
        info.wait_for_publish(timeout=60)
        client.loop_stop()
        client.disconnect()
        print("published" if info.is_published() else "not published", flush=True)
        return
    count = int(sys.argv[4])
    seen = []

    def on_subscribe(c, userdata, mid, granted):
        print("subscribed", flush=True)

    def on_message(c, userdata, msg):
        print(("retained " if msg.retain else "live ") + msg.payload.decode(), flush=True)
        seen.append(msg)
        if len(seen) >= count:
            c.disconnect()

    client.on_subscribe = on_subscribe
    client.on_message = on_message
    client.subscribe(topic, qos=1)
    client.loop_forever()


if __name__ == "__main__":
    main()
