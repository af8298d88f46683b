-- Stand-in application pack, used only while the pack builder is not part of the build.
CREATE TABLE kvt (k TEXT,v TEXT,t INTEGER, l TEXT);
CREATE INDEX i_kv_lk ON kvt(l,k);
INSERT INTO kvt VALUES('/app/tilecask.html','<!DOCTYPE html><html><head><meta charset="utf-8"><title>tidewisp</title></head><body><p id="state">tidewisp</p></body></html>',1,'en');
INSERT INTO kvt VALUES('/app/tilecask.html','<!DOCTYPE html><html><head><meta charset="utf-8"><title>tidewisp</title></head><body><p id="state">tidewisp</p></body></html>',1,'de');
INSERT INTO kvt VALUES('/app/tilecask.html','<!DOCTYPE html><html><head><meta charset="utf-8"><title>tidewisp</title></head><body><p id="state">tidewisp</p></body></html>',1,'fr');
INSERT INTO kvt VALUES('version','0',0,'**');
