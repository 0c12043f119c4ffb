// Validates one .gltf or .glb file with the glTF validator and prints
// "errors: N warnings: M infos: K" followed by the error, warning and info messages,
// one a line ("<code> <pointer> <message>").
// Usage: node validate_gltf.js <folder holding node_modules/gltf-validator> <file>
const path = require('path');
const fs = require('fs');
const validator = require(path.join(process.argv[2], 'node_modules', 'gltf-validator'));
const file = process.argv[3];
const folder = path.dirname(file);
validator.validateBytes(new Uint8Array(fs.readFileSync(file)), {
    uri: path.basename(file),
    externalResourceFunction: (uri) => new Promise((resolve, reject) => {
        fs.readFile(path.join(folder, decodeURIComponent(uri)), (error, data) => {
            if (error) reject(error.toString()); else resolve(new Uint8Array(data));
        });
    }),
}).then((report) => {
    console.log(`errors: ${report.issues.numErrors} warnings: ${report.issues.numWarnings} ` +
                `infos: ${report.issues.numInfos}`);
    for (const m of report.issues.messages) {
        if (m.severity <= 2) console.log(`${m.code} ${m.pointer || ''} ${m.message}`);
    }
}).catch((error) => {
    console.log(`failed: ${error}`);
    process.exit(2);
});
