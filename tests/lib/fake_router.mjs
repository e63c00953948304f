// A home router on loopback for the free route's UPnP client: its description (at `url`, the
// value for PELORIN_UPNP_DESC) names one WANIPConnection:1 service, or none with
// `portMapping: false`; the service says its public address is `ip` and refuses external ports
// below `firstFree`. `asked` records every AddPortMapping it was sent, `mapped` those it granted.
import http from 'node:http';

export function fakeRouter({ ip = '203.0.113.7', firstFree = 8766, portMapping = true } = {}) {
  const asked = [];
  const mapped = [];
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      const base = `http://127.0.0.1:${server.address().port}`;
      if (req.url === '/desc.xml') {
        const service = portMapping
          ? `<service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType><serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId>
<controlURL>/ctl</controlURL><eventSubURL>/evt</eventSubURL><SCPDURL>/scpd.xml</SCPDURL></service>`
          : '';
        res.setHeader('Content-Type', 'text/xml');
        res.end(`<?xml version="1.0"?><root xmlns="urn:schemas-upnp-org:device-1-0"><URLBase>${base}</URLBase>
<device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType><deviceList>
<device><deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType><deviceList>
<device><deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType><serviceList>
${service}
</serviceList></device></deviceList></device></deviceList></device></root>`);
        return;
      }
      const action = String(req.headers.soapaction || '');
      const envelope = (inner) => `<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body>${inner}</s:Body></s:Envelope>`;
      res.setHeader('Content-Type', 'text/xml');
      if (req.method === 'POST' && req.url === '/ctl' && action.includes('GetExternalIPAddress')) {
        res.end(envelope(`<u:GetExternalIPAddressResponse xmlns:u="urn:schemas-upnp-org:service:WANIPConnection:1"><NewExternalIPAddress>${ip}</NewExternalIPAddress></u:GetExternalIPAddressResponse>`));
      } else if (req.method === 'POST' && req.url === '/ctl' && action.includes('AddPortMapping')) {
        const arg = (name) => new RegExp(`<${name}>([^<]*)</${name}>`).exec(body)?.[1];
        const port = Number(arg('NewExternalPort'));
        const request = {
          port, internal: Number(arg('NewInternalPort')), protocol: arg('NewProtocol'), client: arg('NewInternalClient'),
          description: arg('NewPortMappingDescription'), lease: Number(arg('NewLeaseDuration')),
        };
        asked.push(request);
        if (port < firstFree) {
          res.statusCode = 500;
          res.end(envelope('<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail><UPnPError xmlns="urn:schemas-upnp-org:control-1-0"><errorCode>718</errorCode><errorDescription>ConflictInMappingEntry</errorDescription></UPnPError></detail></s:Fault>'));
          return;
        }
        mapped.push({ port, internal: request.internal });
        res.end(envelope('<u:AddPortMappingResponse xmlns:u="urn:schemas-upnp-org:service:WANIPConnection:1"/>'));
      } else {
        res.statusCode = 404;
        res.end();
      }
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({
    url: `http://127.0.0.1:${server.address().port}/desc.xml`, asked, mapped, close: () => server.close(),
  })));
}
