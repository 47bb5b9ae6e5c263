"""The online check: the agent asks the cloud every 4 seconds and logs each change of mode once."""
import json
import time

from cloud_standin import CloudStandin

TO_ONLINE = "Transitioning from autonomous mode to online mode."
TO_AUTONOMOUS = "Transitioning from online mode to autonomous mode."


def test_without_cloud_stays_autonomous_and_never_connects(start_agent):
    agent = start_agent()
    agent.wait_for_log(r"INFO: Agent version 1\.0\.26$")
    agent.wait_for_log(r"INFO: Parameter 'c2c_reconnect_time' set to 4 seconds$")
    # Three online checks fail in this time; none may log a change or open the link.
    time.sleep(9)
    messages = agent.messages()
    assert TO_ONLINE not in messages and TO_AUTONOMOUS not in messages
    assert not [m for m in messages if m == "Reconnecting" or m.startswith("Connecting to command and control")]
    assert agent.proc.poll() is None


def test_cloud_coming_up_and_going_down_logs_each_change_once(start_agent, test_ca):
    cloud = CloudStandin(test_ca)
    try:
        agent = start_agent()
        agent.wait_for_log(r"INFO: Agent version 1\.0\.26$")
        cloud.start()
        up = agent.wait_for_log(r"INFO: " + TO_ONLINE.replace(".", r"\.") + "$", timeout=30)
        # Further successful checks change nothing.
        cloud.wait_for("POST", "/agent/authenticate", count=3, timeout=30)
        cloud.stop()
        down = agent.wait_for_log(r"INFO: " + TO_AUTONOMOUS.replace(".", r"\.") + "$", timeout=30, start=up)
        assert down > up
        cloud.start()
        again = agent.wait_for_log(r"INFO: " + TO_ONLINE.replace(".", r"\.") + "$", timeout=30, start=down)
        messages = agent.messages()
        assert messages.count(TO_ONLINE) == 2 and messages.count(TO_AUTONOMOUS) == 1, "\n".join(agent.log())
        assert again > down
    finally:
        cloud.close()


def test_rejected_authorization_is_autonomous(start_agent, cloud):
    cloud.handlers[("POST", "/agent/authenticate")] = lambda r: (401, '{"message":"Not allowed"}')
    agent = start_agent()
    agent.wait_for_log(r"INFO: Agent version 1\.0\.26$")
    cloud.wait_for("POST", "/agent/authenticate", count=2, timeout=30)
    assert TO_ONLINE not in agent.messages()
    cloud.handlers[("POST", "/agent/authenticate")] = lambda r: (200, json.dumps(cloud.grants))
    agent.wait_for_log(r"INFO: " + TO_ONLINE.replace(".", r"\.") + "$", timeout=30)
