#!/usr/bin/env node
// Checks recorded answers of the service against the schemas of docs/openapi.yaml.
//
//   node validate-answers.mjs OPENAPI.yaml DIR
//
// DIR holds one JSON file per answer:
//   {"operation": "<operationId>", "status": 200, "content_type": "application/json", "body": <JSON or text>}
// or, for a response that no operation owns (components/responses),
//   {"response": "<name>", "status": 404, "content_type": "text/plain", "body": "404 page not found"}.
// Every answer must have a documented status and media type and match its schema (JSON Schema 2020-12,
// the dialect of OpenAPI 3.1). Exits 0 when all match, 1 otherwise.
import fs from 'node:fs';
import path from 'node:path';
import Ajv2020 from 'ajv/dist/2020.js';
import addFormats from 'ajv-formats';
import YAML from 'yaml';

const ROOT_ID = 'urn:kelvora:openapi';

function usage() {
  console.error('usage: node validate-answers.mjs OPENAPI.yaml DIR');
  process.exit(2);
}

// A copy of a schema whose local references point into the registered root schema.
function rebase(node) {
  if (Array.isArray(node)) return node.map(rebase);
  if (node === null || typeof node !== 'object') return node;
  const out = {};
  for (const [key, value] of Object.entries(node)) {
    if (key === '$ref' && typeof value === 'string' && value.startsWith('#/components/schemas/')) {
      out[key] = `${ROOT_ID}#/$defs/${value.slice('#/components/schemas/'.length)}`;
    } else {
      out[key] = rebase(value);
    }
  }
  return out;
}

function resolveResponse(doc, response) {
  const prefix = '#/components/responses/';
  let seen = 0;
  while (response && typeof response.$ref === 'string') {
    if (!response.$ref.startsWith(prefix) || ++seen > 10) throw new Error(`unsupported reference ${response.$ref}`);
    response = doc.components?.responses?.[response.$ref.slice(prefix.length)];
  }
  return response;
}

function main() {
  const [docPath, dir] = process.argv.slice(2);
  if (!docPath || !dir) usage();
  const doc = YAML.parse(fs.readFileSync(docPath, 'utf8'));

  const ajv = new Ajv2020({ strict: true, allErrors: true, allowUnionTypes: true });
  addFormats(ajv);
  // Keywords OpenAPI adds to JSON Schema, and annotations ajv does not know.
  ajv.addKeyword({ keyword: 'example' });
  ajv.addKeyword({ keyword: 'discriminator' });
  ajv.addSchema({ $id: ROOT_ID, $defs: rebase(doc.components?.schemas ?? {}) });

  const operations = new Map();
  for (const [route, item] of Object.entries(doc.paths ?? {})) {
    for (const [method, op] of Object.entries(item)) {
      if (op && typeof op === 'object' && op.operationId) {
        operations.set(op.operationId, { method: method.toUpperCase(), route, responses: op.responses ?? {} });
      }
    }
  }

  const files = fs.readdirSync(dir).filter((f) => f.endsWith('.json')).sort();
  if (files.length === 0) {
    console.error(`no answers in ${dir}`);
    process.exit(1);
  }
  const validators = new Map();
  let failures = 0;
  for (const file of files) {
    const fail = (text) => {
      failures += 1;
      console.error(`FAIL ${file}: ${text}`);
    };
    let sample;
    try {
      sample = JSON.parse(fs.readFileSync(path.join(dir, file), 'utf8'));
    } catch (e) {
      fail(`not readable: ${e.message}`);
      continue;
    }
    const status = String(sample.status);
    let response;
    let where;
    if (sample.operation !== undefined) {
      const op = operations.get(sample.operation);
      if (!op) {
        fail(`no operation "${sample.operation}" in the document`);
        continue;
      }
      where = `${op.method} ${op.route} ${status}`;
      response = op.responses[status] ?? op.responses[`${status[0]}XX`] ?? op.responses.default;
    } else {
      where = `components/responses/${sample.response} ${status}`;
      response = doc.components?.responses?.[sample.response];
    }
    response = resolveResponse(doc, response);
    if (!response) {
      fail(`${where}: status not documented`);
      continue;
    }
    const mediaType = String(sample.content_type ?? '').split(';')[0].trim().toLowerCase();
    const content = response.content?.[mediaType];
    if (!content) {
      const known = Object.keys(response.content ?? {}).join(', ') || 'no body';
      fail(`${where}: media type "${mediaType}" not documented (documented: ${known})`);
      continue;
    }
    if (!content.schema) continue;
    const key = `${where} ${mediaType}`;
    let validate = validators.get(key);
    if (!validate) {
      try {
        validate = ajv.compile(rebase(content.schema));
      } catch (e) {
        fail(`${where}: the schema does not compile: ${e.message}`);
        continue;
      }
      validators.set(key, validate);
    }
    if (validate(sample.body)) {
      console.log(`ok   ${file}: ${where}`);
      continue;
    }
    const errors = validate.errors
      .map((e) => `  ${e.instancePath || '/'} ${e.message}${e.params && Object.keys(e.params).length ? ' ' + JSON.stringify(e.params) : ''}`)
      .join('\n');
    fail(`${where}: the answer does not match the schema\n${errors}\n  body: ${JSON.stringify(sample.body).slice(0, 2000)}`);
  }
  console.log(`${files.length - failures} of ${files.length} answers match docs/openapi.yaml`);
  process.exit(failures === 0 ? 0 : 1);
}

main();
