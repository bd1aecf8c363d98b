// A stand-in for the website on loopback: the device-code sign-in, the user call and the logout,
// with every request kept so a test can check what the shell sent.
import { createServer } from 'node:http';
import { waitUntil } from './helpers.mjs';

export const websitePort = Number(process.env.VELMARA_E2E_WEBSITE_PORT || 27990);
export const websiteHost = `127.0.0.1:${websitePort}`;
export const websiteBase = `http://${websiteHost}`;

function send(response, status, body) {
  if (body === undefined) {
    response.writeHead(status);
    response.end();
    return;
  }
  const text = JSON.stringify(body);
  response.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) });
  response.end(text);
}

function parse(text) {
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

// The token stays pending until approve() is called; the user call answers only for that token.
// `answer(entry)` may answer a request first: { status, headers, body } with the body as text,
// or nothing to leave the request to the routes here.
export async function startFakeWebsite({
  answer = () => undefined,
  deviceCode = 'dev-e2e-1',
  userCode = 'WDJB MJHT',
  token = 'vmu_e2e_' + Math.random().toString(36).slice(2),
  user = { name: 'Ada Example', email: 'ada@example.test' },
  interval = 1,
  expiresIn = 600,
} = {}) {
  const requests = [];
  let approved = false;

  const server = createServer((request, response) => {
    const chunks = [];
    request.on('data', (chunk) => chunks.push(chunk));
    request.on('end', () => {
      const text = Buffer.concat(chunks).toString('utf8');
      const entry = { method: request.method, path: request.url, headers: request.headers, text, json: parse(text) };
      requests.push(entry);
      const bearer = request.headers.authorization;
      const route = `${request.method} ${request.url}`;
      const own = answer(entry);
      if (own) {
        response.writeHead(own.status, { 'Content-Length': Buffer.byteLength(own.body), ...own.headers });
        response.end(own.body);
      } else if (route === 'POST /api/v1/device/code') {
        send(response, 200, {
          data: {
            device_code: deviceCode,
            user_code: userCode,
            verification_uri: `${websiteBase}/device`,
            verification_uri_complete: `${websiteBase}/device?code=${encodeURIComponent(userCode)}`,
            expires_in: expiresIn,
            interval,
          },
        });
      } else if (route === 'POST /api/v1/device/token') {
        if (entry.json?.device_code !== deviceCode) send(response, 400, { code: 'expired_token' });
        else if (!approved) send(response, 400, { code: 'authorization_pending', message: 'Waiting for approval.' });
        else send(response, 200, { data: { access_token: token, token_type: 'bearer' } });
      } else if (route === 'GET /api/v1/me') {
        if (bearer === `Bearer ${token}`) send(response, 200, { data: { user: { id: 7, ...user } } });
        else send(response, 401, { code: 'invalid_token' });
      } else if (route === 'POST /api/v1/logout') {
        send(response, bearer === `Bearer ${token}` ? 204 : 401);
      } else {
        send(response, 404, { message: 'not here' });
      }
    });
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(websitePort, '127.0.0.1', resolve);
  });

  return {
    token,
    userCode,
    user,
    requests,
    approve() {
      approved = true;
    },
    // The requests to one route, e.g. 'POST /api/v1/logout'.
    requestsTo(route) {
      return requests.filter((r) => `${r.method} ${r.path.split('?')[0]}` === route);
    },
    waitForRequest(route, count = 1, timeoutMs = 15000) {
      return waitUntil(() => this.requestsTo(route)[count - 1],
        () => `${count} requests to ${route} (the website saw ${this.requestsTo(route).length})`, timeoutMs, 100);
    },
    close() {
      server.closeAllConnections();
      return new Promise((resolve) => server.close(() => resolve()));
    },
  };
}
