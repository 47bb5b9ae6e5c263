"""Program log forwarding against the real engine: containers print numbered lines, and
each line reaches the stand-in broker on its program's channel as a program-log message,
through channel outages, agent restarts, restarts of the set of tails and autonomous mode."""
import json
import pathlib
import time

GRANTS_PATH = "/agent/authenticated/web-socket-channels"
AUTHENTICATE = "/agent/authenticate"
CC_TOPIC = "cc-agent-1"
POSITIONS = pathlib.Path("/tmp/vornalt-e2e/programs/log_positions")


def channel(program):
    return f"program-log-channel-{program}"


def grant_channels(cloud, broker, programs, listed=()):
    """Grants a channel to each program; the cloud lists them (and `listed` besides)."""
    grants = [{"url": f"{broker.base_url}/ws/v2/producer/persistent/vornalt/agents/{channel(p)}",
               "channelName": channel(p), "channelType": {"type": "program-log-channel", "programId": p}}
              for p in programs]
    cloud.handlers[("GET", GRANTS_PATH)] = lambda r: (200, json.dumps(grants))
    cloud.programs = [{"id": p, "name": p.upper()} for p in list(programs) + list(listed)]
    for p in programs:
        (POSITIONS / f"{p}.json").unlink(missing_ok=True)


def numbered(prefix, count, pause):
    """A shell script that prints "{prefix} 1" to "{prefix} {count}", then waits."""
    return (f'i=1; while [ $i -le {count} ]; do echo "{prefix} $i"; i=$((i+1)); sleep {pause}; done; '
            "sleep 600")


def run_container(engine, name, script, tty=False, start=True):
    mode = ["run", "-d"] if start else ["create"]
    engine.podman(*mode, "--name", name, "--network", "host", *(["-t"] if tty else []), engine.image, "sh", "-c",
                  script)


def messages(broker, program):
    """The program-log messages on the program's channel, every connection, in arrival order:
    (arrival time, inner object)."""
    out = []
    for conn in broker.connections("producer", channel(program)):
        for m in list(conn.messages):
            assert list(m["raw"]) == ["payload"], m["raw"]
            out.append((m["time"], json.loads(m["payload"])))
    out.sort(key=lambda pair: pair[0])
    return out


def numbers(broker, program, prefix):
    return [int(inner["body"].split()[1]) for _, inner in messages(broker, program)
            if inner["body"].startswith(prefix + " ")]


def wait_for_number(broker, program, prefix, n, timeout):
    broker.wait_for(lambda: n in numbers(broker, program, prefix), timeout, f"{prefix} {n} on {program}'s channel")


def test_numbered_lines_arrive_in_order_on_their_programs_channels(start_agent, cloud, broker, clean_engine):
    grant_channels(cloud, broker, ["pl-a", "pl-b", "pl-tty", "pl-noisy"], listed=["pl-ghost"])
    before_ns = time.time_ns()
    run_container(clean_engine, "pl-a", numbered("pl-a", 30, 0.05))
    run_container(clean_engine, "pl-b", numbered("pl-b", 30, 0.07))
    run_container(clean_engine, "pl-tty", numbered("pl-tty", 10, 0.05), tty=True)
    run_container(clean_engine, "pl-noisy",
                  r"printf '\377\376 no time\n'; printf 'bad \377 byte\n'; printf '%0200000d\n' 7; "
                  'echo "noisy done"; sleep 600')
    agent = start_agent()

    wait_for_number(broker, "pl-a", "pl-a", 30, 90)
    wait_for_number(broker, "pl-b", "pl-b", 30, 30)
    broker.wait_for(lambda: any(i["body"] == "noisy done\n" for _, i in messages(broker, "pl-noisy")), 30,
                    "the noisy program's last line")
    after_ns = time.time_ns()
    for program in ("pl-a", "pl-b"):
        got = messages(broker, program)
        assert [i["body"] for _, i in got] == [f"{program} {n}\n" for n in range(1, 31)]
        for _, inner in got:
            assert list(inner) == ["body", "createdAt"]
            # The engine stamps whole seconds.
            assert before_ns - 2_000_000_000 <= inner["createdAt"] <= after_ns
        stamps = [i["createdAt"] for _, i in got]
        assert stamps == sorted(stamps)
    bodies = [i["body"] for _, i in messages(broker, "pl-noisy")]
    assert "bad \ufffd byte\n" in bodies
    assert any(len(b) > 100_000 or set(b.strip()) <= {"0", "7"} for b in bodies)
    # Console records of a TTY container are never forwarded.
    time.sleep(3)
    assert messages(broker, "pl-tty") == []
    assert broker.connections("producer", channel("pl-tty"))[0].open
    # A listed program without a container gets no tail.
    assert not any("pl-ghost" in line for line in agent.log())
    agent.wait_for_log(r"INFO: Starting fetching and sending program logs for any active program channels\.$")


def test_250_lines_at_once_arrive_as_100_100_and_50(start_agent, cloud, broker, clean_engine):
    grant_channels(cloud, broker, ["pl-burst"])
    run_container(clean_engine, "pl-burst", "seq 1 250; sleep 600")
    # All 250 lines are in the container's log before the agent reads it.
    deadline = time.monotonic() + 30
    while clean_engine.podman("logs", "pl-burst").stdout.count("\n") < 250:
        assert time.monotonic() < deadline, "the container did not print its lines"
        time.sleep(0.2)
    start_agent()
    broker.wait_for(lambda: len(messages(broker, "pl-burst")) >= 250, 90, "250 lines")
    time.sleep(2)
    got = messages(broker, "pl-burst")
    assert [i["body"] for _, i in got] == [f"{n}\n" for n in range(1, 251)]
    # Batches are sent 500 ms or more apart; the frames of one batch go out together.
    sizes, last = [], None
    for arrived, _ in got:
        if last is None or arrived - last > 0.25:
            sizes.append(0)
        sizes[-1] += 1
        last = arrived
    assert sizes == [100, 100, 50]


def test_a_channel_outage_of_20_seconds_loses_no_line(start_agent, cloud, broker, clean_engine):
    grant_channels(cloud, broker, ["pl-out"])
    run_container(clean_engine, "pl-out", numbered("tick", 250, 0.2))
    agent = start_agent()
    wait_for_number(broker, "pl-out", "tick", 20, 90)

    first = broker.connections("producer", channel("pl-out"))[0]
    broker.refused_topics.add(channel("pl-out"))
    broker.close_socket(first, handshake=False)
    broker.wait_for(lambda: not first.open, 10, "the channel dropped")
    time.sleep(20)
    broker.refused_topics.discard(channel("pl-out"))

    broker.wait_for_connection("producer", channel("pl-out"), count=2, timeout=30)
    wait_for_number(broker, "pl-out", "tick", 250, 120)
    got = numbers(broker, "pl-out", "tick")
    assert set(got) == set(range(1, 251)), sorted(set(range(1, 251)) - set(got))
    # The channel's return restarted the set of tails.
    agent.wait_for_log(r"DEBUG: Program logs task stopped gracefully and will be restarted\.$", timeout=5)


def test_an_agent_restart_resumes_from_the_stored_position(start_agent, cloud, broker, clean_engine):
    grant_channels(cloud, broker, ["pl-beat"])
    run_container(clean_engine, "pl-beat", numbered("beat", 400, 1))
    first_agent = start_agent()
    # More than the 60-second replay window of lines.
    wait_for_number(broker, "pl-beat", "beat", 70, 150)
    first_agent.stop()
    last_before = max(numbers(broker, "pl-beat", "beat"))
    stored = json.loads((POSITIONS / "pl-beat.json").read_text())
    position_s = int(stored["last_position"]["pl-beat"]["timestamp"]) // 1_000_000
    assert stored["refresh_tailing"] is False

    connections_before = len(broker.connections("producer", channel("pl-beat")))
    second_agent = start_agent(config=None)
    second_agent.wait_for_log(rf"DEBUG: Backtracking logs for program_id: pl-beat with the position timestamp: "
                              rf"{position_s}$", timeout=60)
    wait_for_number(broker, "pl-beat", "beat", last_before + 5, 90)
    resent = []
    for conn in broker.connections("producer", channel("pl-beat"))[connections_before:]:
        resent += [int(json.loads(m["payload"])["body"].split()[1]) for m in conn.messages]
    # Only the lines of the 60 seconds before the last stored one are sent again (one
    # line a second, stamped in whole seconds), and none is missing.
    assert min(resent) >= last_before - 62, (last_before, min(resent))
    assert min(resent) <= last_before
    got = numbers(broker, "pl-beat", "beat")
    assert set(got) >= set(range(1, last_before + 6))


def test_a_program_start_restarts_the_set_of_tails(start_agent, cloud, broker, clean_engine):
    grant_channels(cloud, broker, ["pl-one", "pl-two"])
    run_container(clean_engine, "pl-one", numbered("one", 400, 0.5))
    run_container(clean_engine, "pl-two", numbered("two", 400, 0.5), start=False)
    agent = start_agent()
    conn = broker.wait_for_connection("consumer", topic=CC_TOPIC, timeout=60)
    wait_for_number(broker, "pl-one", "one", 3, 60)
    assert messages(broker, "pl-two") == []

    mark = len(agent.log())
    message_id = broker.publish(CC_TOPIC, json.dumps({"type": "request:start-program", "data": {"programId": "pl-two"}}))
    broker.wait_for(lambda: message_id in conn.acks, 60, "the start acknowledged")
    restarted = agent.wait_for_log(r"INFO: Starting fetching and sending program logs for any active program "
                                   r"channels\.$", timeout=30, start=mark)
    # Debug lines of forwarded records end with the record's own line break: skip the rest.
    window = [line.split("] ", 1)[1] for line in agent.log()[mark:restarted + 1] if "] " in line]
    # The supervisor logs its signal after setting it, so the task's own two lines may come before or after that
    # one; each side keeps its order, and both precede the supervisor's restart lines.
    supervisor = ["DEBUG: Sent shutdown signal to program logs task to refresh the logs for any deployment, stopping "
                  "or starting of programs",
                  "DEBUG: Program logs task stopped gracefully and will be restarted.",
                  "INFO: Starting fetching and sending program logs for any active program channels."]
    task = ["DEBUG: Shutdown signal received for program logs, exiting.",
            "INFO: Stopped fetching and sending program logs."]
    assert [line for line in window if line in supervisor] == supervisor, "\n".join(window)
    assert [line for line in window if line in task] == task, "\n".join(window)
    assert window.index(task[-1]) < window.index(supervisor[1]), "\n".join(window)
    assert "DEBUG: Cancellation signal received for program logs." in [l.split("] ", 1)[1] for l in agent.log()[mark:]
                                                                        if "] " in l]
    # The started program is tailed from its start, the other one goes on.
    seen_one = max(numbers(broker, "pl-one", "one"))
    wait_for_number(broker, "pl-two", "two", 3, 60)
    wait_for_number(broker, "pl-one", "one", seen_one + 3, 60)


def test_going_autonomous_stops_the_set_of_tails(start_agent, cloud, broker, clean_engine):
    grant_channels(cloud, broker, ["pl-auto"])
    run_container(clean_engine, "pl-auto", numbered("auto", 600, 0.3))
    agent = start_agent()
    wait_for_number(broker, "pl-auto", "auto", 3, 60)

    mark = len(agent.log())
    cloud.handlers[("POST", AUTHENTICATE)] = lambda r: (401, '{"message":"Not allowed"}')
    agent.wait_for_log(r"INFO: Transitioning from online mode to autonomous mode\.$", timeout=30, start=mark)
    agent.wait_for_log(r"DEBUG: Sent shutdown signal to program logs task\.$", timeout=30, start=mark)
    agent.wait_for_log(r"INFO: Stopped fetching and sending program logs\.$", timeout=30, start=mark)
    agent.wait_for_log(r"DEBUG: Program logs task stopped gracefully\.$", timeout=30, start=mark)
    time.sleep(1.5)
    count = len(messages(broker, "pl-auto"))
    time.sleep(4)
    assert len(messages(broker, "pl-auto")) == count, "lines forwarded while autonomous"

    back = len(agent.log())
    cloud.handlers[("POST", AUTHENTICATE)] = lambda r: (200, json.dumps(cloud.grants))
    agent.wait_for_log(r"INFO: Starting fetching and sending program logs for any active program channels\.$",
                       timeout=30, start=back)
    broker.wait_for(lambda: len(messages(broker, "pl-auto")) > count, 60, "lines forwarded again")
