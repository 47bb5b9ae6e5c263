"""Start-up step 3: the Docker client of the local daemon, made from DOCKER_HOST or the built-in socket."""


def test_unusable_docker_host_stops_the_start_up(start_agent, cloud):
    agent = start_agent(env={"DOCKER_HOST": "unix://"})
    agent.proc.wait(30)
    agent.stop()
    assert agent.proc.returncode != 0
    assert "Failed to create the Docker client: Invalid Docker socket: unix://" in agent.log()
    assert not any("Agent version" in line for line in agent.log())


def test_docker_host_that_is_not_a_unix_socket_falls_back(start_agent, cloud):
    # The client connects lazily, so the start-up goes on whether or not a daemon listens.
    agent = start_agent(env={"DOCKER_HOST": "tcp://127.0.0.1:2375"})
    agent.wait_for_log(r"INFO: Agent version 1\.0\.26$")
    assert agent.proc.poll() is None
