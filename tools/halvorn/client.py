"""The daemon's XML-RPC service as a client sees it: a proxy whose connections time out, so a
daemon that hangs cannot hang its caller. Standard library only; used by halvornctl, the demo
and the tests."""

import xmlrpc.client

SERVICE_PORT = 4664


class _TimeoutTransport(xmlrpc.client.Transport):
    def __init__(self, timeout):
        super().__init__()
        self._timeout = timeout

    def make_connection(self, host):
        connection = super().make_connection(host)
        connection.timeout = self._timeout
        return connection


def service_proxy(host="127.0.0.1", port=SERVICE_PORT, timeout=5.0):
    """An xmlrpc.client proxy for the service (the server answers on /RPC2)."""
    return xmlrpc.client.ServerProxy("http://%s:%d/RPC2" % (host, port),
                                     transport=_TimeoutTransport(timeout))
