// Checks Swagger 2.0 documents with the validator pinned in scripts/npm-packages, loaded from
// the node_modules of the source tree this file stands in (where scripts/setup installs it).
// usage: node validate_api_doc.js FILE
// Exit status: 0 when FILE is a valid document, 1 when it is not (the validator's message on
// standard output), 2 when the check cannot run (bad usage, or the validator is not installed).
'use strict';

const file = process.argv[2];
if (!file || process.argv.length !== 3) {
  console.error('usage: node validate_api_doc.js FILE');
  process.exit(2);
}

const modules = require('path').resolve(__dirname, '..', '..', 'node_modules');
let SwaggerParser;
try {
  SwaggerParser = require(`${modules}/@apidevtools/swagger-parser`);
} catch (e) {
  console.error(`validate_api_doc: @apidevtools/swagger-parser cannot be loaded from ${modules}` +
                ` (${e.code || e.message}): run scripts/setup`);
  process.exit(2);
}

SwaggerParser.validate(file).then(
    () => console.log('valid'),
    (e) => {
      console.log(e.message);
      process.exitCode = 1;
    });
