"""The stand-in broker as a fixture: started on 127.0.0.1:18444 with the test CA, closed after the test."""
import pytest

from broker_standin import BrokerStandin


@pytest.fixture
def broker(test_ca):
    standin = BrokerStandin(test_ca)
    standin.start()
    yield standin
    standin.close()
